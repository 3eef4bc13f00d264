// Field by field merge of one record.
#include "sync/records/field_merge.h"

#include <set>

#include "core/base/json.h"

namespace pelmar {

namespace {

// The pointer leads into `object` and is valid only while that lives. Null means the key is
// absent, which is not the same as a key holding JSON null.
const Json *fieldOf(const Json &object, const std::string &key)
{
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Two absent fields are equal; an absent one and a present one never are.
bool sameValue(const Json *a, const Json *b)
{
    return a == b || (a && b && *a == *b);
}

} // namespace

std::optional<std::string> mergeRecordFields(std::string_view base, std::string_view local, std::string_view remote)
{
    auto before = parseOutsideJSON(base);
    auto here = parseOutsideJSON(local);
    auto there = parseOutsideJSON(remote);
    if (!before || !here || !there || !before->is_object() || !here->is_object() || !there->is_object())
        return std::nullopt;
    // Keys come from all three objects, so a field added or removed on either side is visited too.
    std::set<std::string> keys;
    for (const Json *object : {&*before, &*here, &*there})
        for (const auto &[key, value] : object->items())
            keys.insert(key);
    Json merged = Json::object();
    for (const std::string &key : keys) {
        const Json *was = fieldOf(*before, key);
        const Json *mine = fieldOf(*here, key);
        const Json *theirs = fieldOf(*there, key);
        // From base a=1 b=1, here a=2 b=1 and there a=3 b=4, the result is a=2 b=4.
        const Json *taken = sameValue(mine, was) ? theirs : mine;
        // Null means the chosen side has no such field: a removal is kept by leaving the key out.
        if (taken)
            merged[key] = *taken;
    }
    return compactJSON(merged);
}

bool sameRecordField(std::string_view a, std::string_view b, const std::string &key)
{
    auto first = parseOutsideJSON(a);
    auto second = parseOutsideJSON(b);
    if (!first || !second || !first->is_object() || !second->is_object())
        return false;
    return sameValue(fieldOf(*first, key), fieldOf(*second, key));
}

} // namespace pelmar
