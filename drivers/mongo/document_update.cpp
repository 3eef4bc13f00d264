// Edited documents merged onto the stored bytes, field by field, and the guarded replacement.
#include "drivers/mongo/document_update.h"

#include <cmath>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmar::mongo_update {

namespace {

// One element of a document: its iterator and the bytes of its value.
struct Element {
    mutable bson_iter_t iter; // the library's value reader takes it by a plain pointer
    std::string_view key;
    std::string_view value;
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
    return bson_iter_type(&a.iter) == bson_iter_type(&b.iter) && a.value == b.value;
}

// Each element's place in the other document: the same name, as often repeated before it.
using Occurrence = std::pair<std::string_view, int>;
std::map<Occurrence, std::size_t> occurrences(const std::vector<Element> &elements)
{
    std::map<Occurrence, std::size_t> out;
    std::map<std::string_view, int> seen;
    for (std::size_t i = 0; i < elements.size(); ++i)
        out.emplace(Occurrence{elements[i].key, seen[elements[i].key]++}, i);
    return out;
}

void appendValue(bson_t *out, std::string_view key, const bson_value_t &value)
{
    bson_append_value(out, key.data(), int(key.size()), &value);
}

bool containerView(const bson_iter_t &it, bson_t &view)
{
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    bson_iter_t copy = it;
    if (BSON_ITER_HOLDS_DOCUMENT(&copy))
        bson_iter_document(&copy, &length, &data);
    else
        bson_iter_array(&copy, &length, &data);
    return data && bson_init_static(&view, data, length);
}

void merge(const bson_t &stored, const bson_t &edited, bson_t *out, bool skipId);

// The edited value under `key`, in the stored value's type where it holds the same number and
// merged into it where both are documents or both arrays; the stored bytes when it is the same.
void appendKept(bson_t *out, std::string_view key, const Element &stored, const Element &edited)
{
    if (sameValue(stored, edited)) {
        appendValue(out, key, *bson_iter_value(&stored.iter));
        return;
    }
    const bson_type_t was = bson_iter_type(&stored.iter);
    const bson_type_t now = bson_iter_type(&edited.iter);
    const bool integer = now == BSON_TYPE_INT32 || now == BSON_TYPE_INT64;
    const std::int64_t whole = integer ? bson_iter_as_int64(&edited.iter) : 0;
    constexpr std::int64_t exactInDouble = std::int64_t(1) << 53;
    if (was == BSON_TYPE_DOUBLE && integer && whole >= -exactInDouble && whole <= exactInDouble) {
        bson_append_double(out, key.data(), int(key.size()), double(whole));
        return;
    }
    if (was == BSON_TYPE_INT64 && now == BSON_TYPE_INT32) {
        bson_append_int64(out, key.data(), int(key.size()), whole);
        return;
    }
    if (was == BSON_TYPE_DECIMAL128 && integer) {
        bson_decimal128_t decimal;
        if (bson_decimal128_from_string(std::to_string(whole).c_str(), &decimal)) {
            bson_append_decimal128(out, key.data(), int(key.size()), &decimal);
            return;
        }
    }
    if (was == now && (was == BSON_TYPE_DOCUMENT || was == BSON_TYPE_ARRAY)) {
        bson_t storedView, editedView;
        if (containerView(stored.iter, storedView) && containerView(edited.iter, editedView)) {
            bson_t child;
            if (was == BSON_TYPE_DOCUMENT)
                bson_append_document_begin(out, key.data(), int(key.size()), &child);
            else
                bson_append_array_begin(out, key.data(), int(key.size()), &child);
            merge(storedView, editedView, &child, false);
            if (was == BSON_TYPE_DOCUMENT)
                bson_append_document_end(out, &child);
            else
                bson_append_array_end(out, &child);
            return;
        }
    }
    appendValue(out, key, *bson_iter_value(&edited.iter));
}

// The edited fields in their order, each kept against the stored field at its place.
void merge(const bson_t &stored, const bson_t &edited, bson_t *out, bool skipId)
{
    const std::vector<Element> before = elementsOf(stored);
    const std::vector<Element> after = elementsOf(edited);
    const auto places = occurrences(before);
    std::map<std::string_view, int> seen;
    for (const Element &element : after) {
        const int occurrence = seen[element.key]++;
        if (skipId && element.key == "_id")
            continue;
        const auto place = places.find({element.key, occurrence});
        if (place == places.end())
            appendValue(out, element.key, *bson_iter_value(&element.iter));
        else
            appendKept(out, element.key, before[place->second], element);
    }
}

bool sameBytes(const bson_t &a, const bson_t &b)
{
    return a.len == b.len && std::memcmp(bson_get_data(&a), bson_get_data(&b), a.len) == 0;
}

} // namespace

Result<std::optional<GuardedReplacement>, std::string> guardedReplacement(const bson_t &stored, const bson_t &edited)
{
    const std::vector<Element> before = elementsOf(stored);
    const std::vector<Element> after = elementsOf(edited);
    const Element *storedId = nullptr;
    for (const Element &element : before)
        if (element.key == "_id") {
            storedId = &element;
            break;
        }
    if (!storedId)
        return unexpected(std::string("Il documento letto non ha un _id: non si può modificare da qui."));
    const Element *editedId = nullptr;
    for (const Element &element : after) {
        if (element.key != "_id")
            continue;
        if (editedId)
            return unexpected(std::string("Il documento modificato ha più di un campo _id."));
        editedId = &element;
    }
    if (editedId) {
        BsonDocument kept;
        appendKept(kept.get(), "_id", *storedId, *editedId);
        const std::vector<Element> keptId = elementsOf(*kept.get());
        if (keptId.size() != 1 || !sameValue(keptId.front(), *storedId))
            return unexpected(std::string(idChangeMessage));
    }

    GuardedReplacement write;
    const bson_value_t &id = *bson_iter_value(&storedId->iter);
    appendValue(write.replacement.get(), "_id", id);
    merge(stored, edited, write.replacement.get(), true);
    if (sameBytes(*write.replacement.get(), stored))
        return std::optional<GuardedReplacement>();

    bson_t *filter = write.filter.get();
    appendValue(filter, "_id", id);
    bson_t expr, eq, literal;
    bson_append_document_begin(filter, "$expr", -1, &expr);
    bson_append_array_begin(&expr, "$eq", -1, &eq);
    bson_append_utf8(&eq, "0", -1, "$$ROOT", -1);
    bson_append_document_begin(&eq, "1", -1, &literal);
    bson_append_document(&literal, "$literal", -1, &stored);
    bson_append_document_end(&eq, &literal);
    bson_append_array_end(&expr, &eq);
    bson_append_document_end(filter, &expr);
    return std::optional<GuardedReplacement>(std::move(write));
}

} // namespace pelmar::mongo_update
