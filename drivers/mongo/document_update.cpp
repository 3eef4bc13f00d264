// Edited documents merged onto the stored bytes, field by field, and the guarded write. The written
// document is put together from element bytes (a type, a name, the value's bytes) rather than by
// the library's appenders, which would rewrite some values (a regular expression's options are
// sorted as they are appended): a field left alone goes out exactly as it was read.
#include "drivers/mongo/document_update.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/document/text_image.h"

namespace pelmar::mongo_update {

namespace {

// One element of a document: its iterator, its name and the bytes of its value.
struct Element {
    bson_iter_t iter;
    std::string_view key;
    std::string_view value;

    bson_type_t type() const { return bson_iter_type(&iter); }
};

std::vector<Element> elementsOf(const bson_t &doc)
{
    std::vector<Element> out;
    bson_iter_t it;
    if (!bson_iter_init(&it, &doc))
        return out;
    while (bson_iter_next(&it)) {
        const auto *raw = reinterpret_cast<const char *>(it.raw);
        out.push_back({it, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)),
                       std::string_view(raw + it.d1, it.next_off - it.d1)});
    }
    return out;
}

bool sameValue(const Element &a, const Element &b)
{
    return a.type() == b.type() && a.value == b.value;
}

bool isContainer(bson_type_t type)
{
    return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY;
}

bool containerView(const Element &element, bson_t &view)
{
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    if (element.type() == BSON_TYPE_DOCUMENT)
        bson_iter_document(&element.iter, &length, &data);
    else
        bson_iter_array(&element.iter, &length, &data);
    return data && bson_init_static(&view, data, length);
}

// A document's bytes put together element by element.
class RawDocument {
public:
    void add(bson_type_t type, std::string_view key, std::string_view value)
    {
        m_body += char(type);
        m_body.append(key);
        m_body += '\0';
        m_body.append(value);
    }
    void add(const Element &element) { add(element.type(), element.key, element.value); }
    std::string bytes() const
    {
        const auto length = std::uint32_t(4 + m_body.size() + 1);
        std::string out(4, '\0');
        for (int i = 0; i < 4; ++i)
            out[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
        return out + m_body + '\0';
    }

private:
    std::string m_body;
};

BsonDocument documentOf(const std::string &bytes, bool isArray = false)
{
    bson_t view;
    if (!bson_init_static(&view, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()))
        return BsonDocument();
    return BsonDocument(&view, isArray);
}

std::string stringValue(std::string_view text)
{
    const auto length = std::uint32_t(text.size() + 1);
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = char((length >> (8 * i)) & 0xff);
    return out + std::string(text) + '\0';
}

// The value bytes of the one element a small document was given by `append`.
template <typename Append> std::pair<bson_type_t, std::string> madeValue(Append append)
{
    BsonDocument doc;
    append(doc.get());
    const std::vector<Element> elements = elementsOf(*doc.get());
    if (elements.size() != 1)
        return {BSON_TYPE_EOD, {}};
    return {elements.front().type(), std::string(elements.front().value)};
}

// The edited number in the stored value's type where it holds the same number: a double given a
// whole number stays a double, a 64-bit integer given a 32-bit one stays 64-bit, a decimal given a
// whole number stays a decimal.
std::optional<std::pair<bson_type_t, std::string>> keptNumber(const Element &stored, const Element &edited)
{
    const bson_type_t was = stored.type();
    const bson_type_t now = edited.type();
    const bool integer = now == BSON_TYPE_INT32 || now == BSON_TYPE_INT64;
    if (!integer)
        return std::nullopt;
    const std::int64_t whole = bson_iter_as_int64(&edited.iter);
    constexpr std::int64_t exactInDouble = std::int64_t(1) << 53;
    if (was == BSON_TYPE_DOUBLE && whole >= -exactInDouble && whole <= exactInDouble)
        return madeValue([&](bson_t *doc) { bson_append_double(doc, "v", 1, double(whole)); });
    if (was == BSON_TYPE_INT64 && now == BSON_TYPE_INT32)
        return madeValue([&](bson_t *doc) { bson_append_int64(doc, "v", 1, whole); });
    if (was == BSON_TYPE_DECIMAL128) {
        bson_decimal128_t decimal;
        if (bson_decimal128_from_string(std::to_string(whole).c_str(), &decimal))
            return madeValue([&](bson_t *doc) { bson_append_decimal128(doc, "v", 1, &decimal); });
    }
    return std::nullopt;
}

std::string joined(const std::string &path, std::string_view key)
{
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string placeholderKey(const Element &element)
{
    return char(element.type()) + std::string(element.value);
}

// What one merge works with: the images (as their text reads back) of the stored values the text
// cannot carry, so that such a text copied to another place is not written as a value of its own.
struct Merge {
    std::set<std::string> placeholders;
    // The first refusal met; the merge stops there.
    std::optional<std::string> refusal;

    void collect(const bson_t &stored, const bson_t &image)
    {
        const std::vector<Element> before = elementsOf(stored);
        const std::vector<Element> shown = elementsOf(image);
        for (std::size_t i = 0; i < before.size() && i < shown.size(); ++i) {
            if (isContainer(before[i].type()) && before[i].type() == shown[i].type()) {
                bson_t storedChild, imageChild;
                if (containerView(before[i], storedChild) && containerView(shown[i], imageChild))
                    collect(storedChild, imageChild);
            } else if (!sameValue(before[i], shown[i])) {
                placeholders.insert(placeholderKey(shown[i]));
            }
        }
    }

    // Whether `element` (an edited value about to be written) or anything inside it is the text
    // of a value the text cannot carry.
    bool copiesPlaceholder(const Element &element) const
    {
        if (placeholders.empty())
            return false;
        if (placeholders.count(placeholderKey(element)))
            return true;
        if (!isContainer(element.type()))
            return false;
        bson_t child;
        if (!containerView(element, child))
            return false;
        for (const Element &inner : elementsOf(child))
            if (copiesPlaceholder(inner))
                return true;
        return false;
    }

    void writeEdited(RawDocument &out, std::string_view key, const Element &edited, const std::string &path)
    {
        if (copiesPlaceholder(edited)) {
            refusal = "Il campo «" + path +
                      "» riporta il testo di un valore che il testo non può rappresentare: quel valore non si "
                      "scrive da qui. Lascialo al suo posto com'era.";
            return;
        }
        out.add(edited.type(), key, edited.value);
    }

    // The field at one place: `stored` as read, `shown` as its text reads back, `edited` as the
    // user left it.
    void kept(RawDocument &out, const Element &stored, const Element &shown, const Element &edited,
              const std::string &path)
    {
        if (sameValue(shown, edited) || sameValue(stored, edited)) {
            out.add(stored);
            return;
        }
        const bson_type_t type = stored.type();
        if (isContainer(type) && shown.type() == type && edited.type() == type) {
            bson_t storedChild, shownChild, editedChild;
            if (containerView(stored, storedChild) && containerView(shown, shownChild) &&
                containerView(edited, editedChild)) {
                RawDocument child;
                merge(child, storedChild, shownChild, editedChild, path, false);
                out.add(type, stored.key, child.bytes());
                return;
            }
        }
        const bool container = isContainer(type) && shown.type() == type;
        if (!container && !sameValue(stored, shown)) {
            refusal = "Il campo «" + path + "» è di un tipo che il testo non può rappresentare (" +
                      extjson::typeWord(type) +
                      "): si può lasciare com'è o togliere, non modificare. La modifica non è stata salvata.";
            return;
        }
        if (auto number = keptNumber(stored, edited)) {
            out.add(number->first, stored.key, number->second);
            return;
        }
        // The stored name's bytes stay: the text may show them otherwise (a name that is not UTF-8).
        writeEdited(out, stored.key, edited, path);
    }

    // The edited fields in their order, each kept against the stored field at its place.
    void merge(RawDocument &out, const bson_t &stored, const bson_t &image, const bson_t &edited,
               const std::string &path, bool skipId)
    {
        const std::vector<Element> before = elementsOf(stored);
        const std::vector<Element> shown = elementsOf(image);
        const std::vector<Element> after = elementsOf(edited);
        if (before.size() != shown.size()) {
            refusal = "Il documento letto non si rilegge dal suo testo: ricaricalo.";
            return;
        }
        std::map<std::pair<std::string_view, int>, std::size_t> places;
        {
            std::map<std::string_view, int> seen;
            for (std::size_t i = 0; i < shown.size(); ++i)
                places.emplace(std::pair{shown[i].key, seen[shown[i].key]++}, i);
        }
        std::map<std::string_view, int> seen;
        for (const Element &element : after) {
            if (refusal)
                return;
            const int occurrence = seen[element.key]++;
            if (skipId && element.key == "_id")
                continue;
            const std::string at = joined(path, element.key);
            const auto place = places.find({element.key, occurrence});
            if (place == places.end())
                writeEdited(out, element.key, element, at);
            else
                kept(out, before[place->second], shown[place->second], element, at);
        }
    }
};

void appendLiteral(RawDocument &out, std::string_view key, bson_type_t type, std::string_view value)
{
    RawDocument literal;
    literal.add(type, "$literal", value);
    out.add(BSON_TYPE_DOCUMENT, key, literal.bytes());
}

// One stage of the update pipeline: {$replaceWith: {$setField: {field: {$literal: name}, input:
// "$$ROOT", value: {$literal: value}}}}, or $unsetField without a value.
std::string fieldStage(std::string_view name, const Element *value)
{
    RawDocument operands;
    appendLiteral(operands, "field", BSON_TYPE_UTF8, stringValue(name));
    operands.add(BSON_TYPE_UTF8, "input", stringValue("$$ROOT"));
    if (value)
        appendLiteral(operands, "value", value->type(), value->value);
    RawDocument expression;
    expression.add(BSON_TYPE_DOCUMENT, value ? "$setField" : "$unsetField", operands.bytes());
    RawDocument stage;
    stage.add(BSON_TYPE_DOCUMENT, "$replaceWith", expression.bytes());
    return stage.bytes();
}

// The pipeline that turns `stored` into `replacement` top-level field by top-level field: none
// when a top-level name is repeated on either side.
std::optional<BsonDocument> fieldPipeline(const std::vector<Element> &stored, const std::vector<Element> &replacement)
{
    std::map<std::string_view, const Element *> before, after;
    for (const Element &element : stored)
        if (!before.emplace(element.key, &element).second)
            return std::nullopt;
    for (const Element &element : replacement)
        if (!after.emplace(element.key, &element).second)
            return std::nullopt;
    std::vector<std::string> stages;
    for (const Element &element : stored)
        if (element.key != "_id" && !after.count(element.key))
            stages.push_back(fieldStage(element.key, nullptr));
    for (const Element &element : replacement) {
        if (element.key == "_id")
            continue;
        const auto was = before.find(element.key);
        if (was == before.end() || !sameValue(*was->second, element))
            stages.push_back(fieldStage(element.key, &element));
    }
    RawDocument array;
    for (std::size_t i = 0; i < stages.size(); ++i)
        array.add(BSON_TYPE_DOCUMENT, std::to_string(i), stages[i]);
    return documentOf(array.bytes(), true);
}

} // namespace

Result<std::optional<GuardedReplacement>, std::string> guardedReplacement(const bson_t &stored, const bson_t &edited)
{
    auto image = extjson::textImage(stored);
    if (!image)
        return unexpected(std::string("Il documento letto non si rilegge dal suo testo (") + image.error().message +
                          "): non si può modificare da qui.");
    const std::vector<Element> before = elementsOf(stored);
    const std::vector<Element> shown = elementsOf(*image->get());
    const std::vector<Element> after = elementsOf(edited);
    if (before.size() != shown.size())
        return unexpected(std::string("Il documento letto non si rilegge dal suo testo: ricaricalo."));
    std::size_t storedId = before.size();
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i].key == "_id") {
            storedId = i;
            break;
        }
    if (storedId == before.size())
        return unexpected(std::string("Il documento letto non ha un _id: non si può modificare da qui."));
    const Element *editedId = nullptr;
    for (const Element &element : after) {
        if (element.key != "_id")
            continue;
        if (editedId)
            return unexpected(std::string("Il documento modificato ha più di un campo _id."));
        editedId = &element;
    }
    if (editedId && !sameValue(shown[storedId], *editedId) && !sameValue(before[storedId], *editedId)) {
        const auto number = keptNumber(before[storedId], *editedId);
        if (!number || number->first != before[storedId].type() || number->second != before[storedId].value)
            return unexpected(std::string(idChangeMessage));
    }

    Merge merge;
    merge.collect(stored, *image->get());
    RawDocument document;
    document.add(before[storedId]);
    merge.merge(document, stored, *image->get(), edited, {}, true);
    if (merge.refusal)
        return unexpected(std::move(*merge.refusal));
    const std::string bytes = document.bytes();
    if (bytes.size() == stored.len && std::memcmp(bytes.data(), bson_get_data(&stored), bytes.size()) == 0)
        return std::optional<GuardedReplacement>();

    GuardedReplacement write;
    write.replacement = documentOf(bytes);
    const std::vector<Element> written = elementsOf(*write.replacement.get());
    bool dollarName = false;
    for (const Element &element : written)
        dollarName = dollarName || (!element.key.empty() && element.key.front() == '$');
    if (dollarName) {
        write.pipeline = fieldPipeline(before, written);
        if (!write.pipeline)
            return unexpected(std::string("Il documento ha campi di primo livello che iniziano con «$» e nomi "
                                          "ripetuti: MongoDB non permette di scriverlo né per intero né campo per "
                                          "campo. Modificalo con un comando."));
    }

    RawDocument filter, expr, eq, literal;
    filter.add(before[storedId]);
    literal.add(BSON_TYPE_DOCUMENT, "$literal",
                std::string_view(reinterpret_cast<const char *>(bson_get_data(&stored)), stored.len));
    eq.add(BSON_TYPE_UTF8, "0", stringValue("$$ROOT"));
    eq.add(BSON_TYPE_DOCUMENT, "1", literal.bytes());
    expr.add(BSON_TYPE_ARRAY, "$eq", eq.bytes());
    filter.add(BSON_TYPE_DOCUMENT, "$expr", expr.bytes());
    write.filter = documentOf(filter.bytes());
    return std::optional<GuardedReplacement>(std::move(write));
}

} // namespace pelmar::mongo_update
