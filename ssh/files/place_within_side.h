// Copying or moving items of one side (this computer or the server) into a folder of that same
// side, each name under its own conflict rule. A replace keeps the old item whole and in sight
// until the new one is complete; a move to another disk removes its source only once the copy
// stands in its final place and only while the source is still what was copied.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ssh/files/file_item.h"
#include "ssh/files/local_system.h"
#include "ssh/transfer/transfer_queue.h"

namespace pelmar {

struct WithinSidePlan {
    std::vector<FileItem> items;
    std::string folder;
    bool move = false;
    // The rule of each name already in the folder; the items found there, as listed.
    std::map<std::string, SFTPTransferQueue::Conflict> policies;
    std::map<std::string, FileItem> existing;
};

struct WithinSideOutcome {
    // A folder would go into itself: nothing was done.
    bool nested = false;
    // What failed, or the notes of what arrived but left its source; none when all went well.
    std::optional<std::string> problem;
};

// `local` tells this computer's side, whose files `system` reaches (the one `source` uses).
WithinSideOutcome placeWithinSide(FileSource &source, bool local, const WithinSidePlan &plan,
                                  LocalSystem &system = LocalSystem::real());

} // namespace pelmar
