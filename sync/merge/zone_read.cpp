// The first merge's read of the whole zone, bounded.
#include "sync/merge/zone_read.h"

#include <string>

namespace pelmar {

namespace {

// One error serves both bounds, so the text names the two limits and does not say which was
// passed.
CloudError tooLarge(const ZoneReadLimits &limits)
{
    return CloudError(CloudError::Code::limitExceeded, "la zona ha più di " + std::to_string(limits.records) +
                                                           " record o non finisce entro " +
                                                           std::to_string(limits.pages) + " pagine: l'unione non parte");
}

} // namespace

// The first fetch has no token and so starts from the beginning; each page's token then asks for
// what follows it.
Result<std::vector<CloudRecord>, CloudError> readWholeZone(CloudStore &store, const CloudZoneID &zone,
                                                           const std::atomic_bool &stop, ZoneReadLimits limits)
{
    std::vector<CloudRecord> records;
    std::optional<CloudChangeToken> token;
    for (std::size_t pages = 0;; ++pages) {
        if (stop)
            return unexpected(CloudError(CloudError::Code::operationCancelled));
        // Tested before the fetch: with a limit of 2, pages 0 and 1 are read, and a third is
        // refused only if the second said more was coming.
        if (pages >= limits.pages)
            return unexpected(tooLarge(limits));
        auto page = store.fetchChanges(zone, token);
        if (!page)
            return unexpected(page.error());
        // Checked on every page, the last too: a read never hands on more than the bound.
        if (page->modified.size() > limits.records - records.size())
            return unexpected(tooLarge(limits));
        // The check above keeps the total at or below the limit, so its subtraction cannot wrap.
        // With a limit of 10 and 8 held, a page of 2 is taken and one of 3 refused.
        records.insert(records.end(), std::make_move_iterator(page->modified.begin()),
                       std::make_move_iterator(page->modified.end()));
        token = page->token;
        if (!page->moreComing)
            return records;
    }
}

} // namespace pelmar
