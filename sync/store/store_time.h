// The store's time form: whole milliseconds since the Unix epoch, as integers in its files.
#pragma once

#include <cstdint>

#include "core/base/timestamp.h"

namespace pelmar::StoreTime {

inline std::int64_t toMilliseconds(const Timestamp &stamp)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(stamp.timePoint().time_since_epoch()).count();
}

inline Timestamp fromMilliseconds(std::int64_t milliseconds)
{
    return Timestamp(Timestamp::TimePoint(std::chrono::duration_cast<Timestamp::Clock::duration>(
        std::chrono::milliseconds(milliseconds))));
}

} // namespace pelmar::StoreTime
