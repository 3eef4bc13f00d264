// The first merge's read of the whole zone, bounded.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include "core/base/result.h"
#include "sync/store/cloud_store.h"

namespace pelmar {

struct ZoneReadLimits {
    // Far above a library of tens of thousands of items, far below what would take all memory.
    std::size_t pages = 5000;
    std::size_t records = 500000;
};

// Every record of `zone` as it stands, page after page. A store that never says it is done, or
// holds more than `limits`, ends the read with an error (nothing partial is returned); `stop`, set
// from another thread, ends it between pages as cancelled.
Result<std::vector<CloudRecord>, CloudError> readWholeZone(CloudStore &store, const CloudZoneID &zone,
                                                           const std::atomic_bool &stop, ZoneReadLimits limits = {});

} // namespace pelmar
