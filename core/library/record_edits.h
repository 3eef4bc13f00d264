// RecordEdits: the one rule every editor of a library record saves by. An editor keeps the record
// as it opened it; at the save only the fields it changed since are written over the record as
// stored now, so that what another editor, a menu, sync or another program changed meanwhile
// stays. A field changed on both sides to different values keeps the editor's value and is told.
#pragma once

#include <set>
#include <string>

#include "core/base/json.h"

namespace pelmar {

struct EditsOutcome {
    // A field the editor changed was changed elsewhere too, to another value.
    bool overlapped = false;
};

// What the save of an editor whose fields were changed elsewhere too tells (the library's issue),
// for the record shown as `name`.
std::string editsOverlapText(const std::string &name);

// The JSON object `current` with the keys whose value differs between `opened` and `edited` set
// to the edited value (removed when the edit removed it); the keys in `apart` are left alone for
// the caller to merge in its own way.
Json jsonWithEditsOnto(const Json &opened, const Json &edited, const Json &current, EditsOutcome &outcome,
                       const std::set<std::string> &apart = {});

// The same over records that turn into JSON and back; `edited` itself when the merge does not
// decode (which a field-wise merge of valid records never gives).
template <class Record>
Record recordWithEditsOnto(const Record &opened, const Record &edited, const Record &current, EditsOutcome &outcome)
{
    if (current == opened)
        return edited;
    auto merged = Record::fromJson(jsonWithEditsOnto(opened.toJson(), edited.toJson(), current.toJson(), outcome));
    return merged ? std::move(merged).value() : edited;
}

// The same, telling an overlap through `overlapped` when it is given.
template <class Record>
Record recordWithEditsOnto(const Record &opened, const Record &edited, const Record &current, bool *overlapped)
{
    EditsOutcome outcome;
    Record merged = recordWithEditsOnto(opened, edited, current, outcome);
    if (overlapped)
        *overlapped = outcome.overlapped;
    return merged;
}

} // namespace pelmar
