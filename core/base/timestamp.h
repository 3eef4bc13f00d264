// Timestamp: a point in time on the system clock, with the ISO-8601 UTC text form of the stored
// documents ("2026-03-01T12:30:05Z", whole seconds) and the numeric form some stores use.
#pragma once

#include <chrono>
#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

class Timestamp {
public:
    using Clock = std::chrono::system_clock;
    using TimePoint = Clock::time_point;

    // The Unix epoch.
    constexpr Timestamp() = default;
    constexpr explicit Timestamp(TimePoint time) : m_time(time) {}

    static Timestamp now() { return Timestamp(Clock::now()); }
    static Timestamp fromUnixSeconds(std::int64_t seconds);
    // Seconds since 2001-01-01T00:00:00Z, the numeric date form of the documents that use it.
    static Timestamp fromReferenceSeconds(double seconds);

    // "yyyy-MM-ddTHH:mm:ssZ" in UTC; a fraction of a second is dropped (rounded down).
    std::string iso8601() const;
    // An ISO-8601 internet date-time: "yyyy-MM-ddTHH:mm:ss", then "Z" or an offset "+hh:mm" /
    // "-hh:mm" / "+hhmm". A fraction of a second (".250") is read only with `allowFraction`: the
    // stored documents write whole seconds and treat any other form as an error.
    static std::optional<Timestamp> parseISO8601(std::string_view text, bool allowFraction = false);

    TimePoint timePoint() const { return m_time; }
    std::int64_t unixSeconds() const;
    double referenceSeconds() const;
    // The same moment without its fraction of a second: what the ISO-8601 form keeps.
    Timestamp wholeSeconds() const;

    auto operator<=>(const Timestamp &) const = default;
    bool operator==(const Timestamp &) const = default;

private:
    TimePoint m_time{};
};

} // namespace pelmar

template <> struct std::hash<pelmar::Timestamp> {
    std::size_t operator()(const pelmar::Timestamp &stamp) const noexcept
    {
        return std::hash<long long>{}(static_cast<long long>(stamp.timePoint().time_since_epoch().count()));
    }
};
