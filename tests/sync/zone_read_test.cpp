// The first merge's read of the whole zone: every record once, and bounded in pages, records and
// by its Stop, so that a store which never says it is done cannot hold the merge or take all memory.
#include "sync/merge/zone_read.h"
#include "tests/sync/store_fixture.h"

namespace pelmar::test {
namespace {

using Code = CloudError::Code;

TEST_F(TwoDeviceStore, AWholeZoneReadBringsEveryRecordOnceWithinItsBoundsAndStops)
{
    // Five files of 200: three pages of at most 400 records.
    const auto made = saveInFiles(*a, 5, 200);
    std::atomic_bool go{false};
    auto whole = readWholeZone(*b, pelmarZone, go);
    ASSERT_TRUE(whole) << errorMessage(whole.error());
    std::set<std::string> names;
    for (const CloudRecord &record : *whole)
        EXPECT_TRUE(names.insert(record.id.name).second) << record.id.name << " came twice";
    EXPECT_EQ(names.size(), made.size());

    const struct {
        const char *name;
        ZoneReadLimits limits;
        bool stopped;
        std::optional<Code> error;
    } cases[] = {
        {"exactly the pages it needs", {3, 1000}, false, std::nullopt},
        {"one page short", {2, 1000}, false, Code::limitExceeded},
        {"more records than allowed", {5000, 500}, false, Code::limitExceeded},
        {"exactly the records it holds", {5000, 1000}, false, std::nullopt},
        {"one record over, on the last page", {5000, 999}, false, Code::limitExceeded},
        {"no records allowed", {5000, 0}, false, Code::limitExceeded},
        {"stopped before it began", {}, true, Code::operationCancelled},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic_bool stop{c.stopped};
        auto read = readWholeZone(*b, pelmarZone, stop, c.limits);
        if (!c.error) {
            ASSERT_TRUE(read) << errorMessage(read.error());
            EXPECT_EQ(read->size(), made.size());
            continue;
        }
        ASSERT_FALSE(read) << "nothing partial is handed on";
        EXPECT_EQ(read.error().code, *c.error);
        if (*c.error == Code::limitExceeded) {
            EXPECT_NE(errorMessage(read.error()).find("l'unione non parte"), std::string::npos) << errorMessage(read.error());
        }
    }
}

} // namespace
} // namespace pelmar::test
