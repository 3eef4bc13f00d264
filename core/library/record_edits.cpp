// The field-wise merge of an editor's changes onto the stored record.
#include "core/library/record_edits.h"

namespace pelmar {

// Merges three versions of a JSON object: as opened, as edited and as stored now. The result
// starts from the stored one, so keys the editor did not touch, or never knew, pass through
// unchanged. The outcome flag is only ever raised here, and this text is what the user reads when
// it was.
std::string editsOverlapText(const std::string &name)
{
    return "«" + name +
           "» è stato modificato altrove mentre era aperto nell'editor: nei campi cambiati in entrambi restano i "
           "valori appena salvati.";
}

Json jsonWithEditsOnto(const Json &opened, const Json &edited, const Json &current, EditsOutcome &outcome,
                       const std::set<std::string> &apart)
{
    Json merged = current.is_object() ? current : Json::object();
    const Json absent;
    const auto field = [&absent](const Json &object, const std::string &key) -> const Json & {
        if (!object.is_object())
            return absent;
        const auto found = object.find(key);
        return found == object.end() ? absent : *found;
    };
    std::set<std::string> keys;
    for (const Json *object : {&opened, &edited})
        if (object->is_object())
            for (auto it = object->begin(); it != object->end(); ++it)
                keys.insert(it.key());
    for (const std::string &key : keys) {
        if (apart.contains(key))
            continue;
        const Json &was = field(opened, key);
        const Json &is = field(edited, key);
        if (was == is)
            continue;
        // `there` refers into `merged`, so it is compared before the write below. Opened 22,
        // edited 2222, stored 2200 gives 2222 and an overlap.
        const Json &there = field(merged, key);
        // Both sides giving the field the same value is no conflict.
        if (there != was && there != is)
            outcome.overlapped = true;
        // A missing key reads as null too, so both forms of removal erase it.
        if (is.is_null())
            merged.erase(key);
        else
            merged[key] = is;
    }
    return merged;
}

} // namespace pelmar
