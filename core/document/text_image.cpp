// The image of a document through its text, and the values the text cannot carry.
#include "core/document/text_image.h"

#include <cstring>
#include <string_view>

namespace pelmar::extjson {

namespace {

bool isContainer(bson_type_t type)
{
    return type == BSON_TYPE_DOCUMENT || type == BSON_TYPE_ARRAY;
}

std::string_view valueBytes(const bson_iter_t &it)
{
    const auto *raw = reinterpret_cast<const char *>(it.raw);
    return {raw + it.d1, std::size_t(it.next_off - it.d1)};
}

bool childView(const bson_iter_t &it, bson_t &view)
{
    uint32_t length = 0;
    const uint8_t *data = nullptr;
    if (bson_iter_type(&it) == BSON_TYPE_DOCUMENT)
        bson_iter_document(&it, &length, &data);
    else
        bson_iter_array(&it, &length, &data);
    return data && bson_init_static(&view, data, length);
}

void walk(const bson_t &stored, const bson_t &image, bool inArray, const std::string &prefix, std::size_t limit,
          std::vector<std::string> &out)
{
    bson_iter_t s, i;
    if (!bson_iter_init(&s, &stored) || !bson_iter_init(&i, &image))
        return;
    while (out.size() < limit) {
        const bool more = bson_iter_next(&s);
        if (more != bson_iter_next(&i) || !more)
            return;
        const std::string path =
            prefix + (prefix.empty() ? "" : ".") + std::string(bson_iter_key(&i), bson_iter_key_len(&i));
        const std::string_view storedKey(bson_iter_key(&s), bson_iter_key_len(&s));
        const std::string_view imageKey(bson_iter_key(&i), bson_iter_key_len(&i));
        const bson_type_t type = bson_iter_type(&s);
        // Array members are named by their place; their names are never written from the text.
        const bool keyKept = inArray || storedKey == imageKey;
        if (isContainer(type) && bson_iter_type(&i) == type) {
            if (!keyKept)
                out.push_back(path);
            bson_t storedChild, imageChild;
            if (out.size() < limit && childView(s, storedChild) && childView(i, imageChild))
                walk(storedChild, imageChild, type == BSON_TYPE_ARRAY, path, limit, out);
            continue;
        }
        if (!keyKept || bson_iter_type(&i) != type || valueBytes(s) != valueBytes(i))
            out.push_back(path);
    }
}

} // namespace

Result<BsonDocument, ParseError> textImage(const bson_t &document)
{
    return parseDocument(render(document, Style::compact));
}

std::vector<std::string> uncarriedPaths(const bson_t &document, std::size_t limit)
{
    std::vector<std::string> out;
    auto image = textImage(document);
    if (!image)
        return out;
    walk(document, *image->get(), false, {}, limit, out);
    return out;
}

std::string typeWord(bson_type_t type)
{
    switch (type) {
    case BSON_TYPE_CODE: return "codice JavaScript";
    case BSON_TYPE_CODEWSCOPE: return "codice JavaScript con ambito";
    case BSON_TYPE_SYMBOL: return "simbolo";
    case BSON_TYPE_DBPOINTER: return "DBPointer";
    case BSON_TYPE_UNDEFINED: return "undefined";
    case BSON_TYPE_UTF8: return "testo non UTF-8";
    case BSON_TYPE_DOCUMENT: return "documento";
    case BSON_TYPE_ARRAY: return "array";
    default:
        return "BSON 0x" + std::string(1, "0123456789abcdef"[(unsigned(type) >> 4) & 15]) +
               std::string(1, "0123456789abcdef"[unsigned(type) & 15]);
    }
}

} // namespace pelmar::extjson
