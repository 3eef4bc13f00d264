// Timestamp: ISO-8601 and numeric forms.
#include "core/base/timestamp.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace pelmar {

namespace {

using namespace std::chrono;

// 2001-01-01T00:00:00Z in Unix seconds.
constexpr std::int64_t referenceEpoch = 978307200;

bool readDigits(std::string_view text, std::size_t &pos, std::size_t count, int &value)
{
    if (pos + count > text.size())
        return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    pos += count;
    return true;
}

bool expect(std::string_view text, std::size_t &pos, char c)
{
    if (pos >= text.size() || text[pos] != c)
        return false;
    ++pos;
    return true;
}

// The clock counts nanoseconds in 64 bits (about the years 1678 to 2262): moments outside are
// held at its ends instead of overflowing.
constexpr std::int64_t clockLimitSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;

Timestamp::TimePoint clampedPoint(std::int64_t unixSeconds)
{
    const std::int64_t clamped = std::clamp(unixSeconds, -clockLimitSeconds, clockLimitSeconds);
    return Timestamp::TimePoint(duration_cast<Timestamp::Clock::duration>(std::chrono::seconds(clamped)));
}

} // namespace

Timestamp Timestamp::fromUnixSeconds(std::int64_t seconds)
{
    return Timestamp(clampedPoint(seconds));
}

Timestamp Timestamp::fromReferenceSeconds(double seconds)
{
    if (!std::isfinite(seconds))
        return Timestamp(clampedPoint(referenceEpoch));
    if (std::fabs(seconds) > static_cast<double>(clockLimitSeconds - referenceEpoch))
        return Timestamp(clampedPoint(seconds < 0 ? -clockLimitSeconds : clockLimitSeconds));
    const auto offset = duration_cast<Clock::duration>(duration<double>(seconds));
    return Timestamp(TimePoint(std::chrono::seconds(referenceEpoch)) + offset);
}

std::int64_t Timestamp::unixSeconds() const
{
    return floor<seconds>(m_time).time_since_epoch().count();
}

double Timestamp::referenceSeconds() const
{
    return duration<double>(m_time.time_since_epoch()).count() - static_cast<double>(referenceEpoch);
}

Timestamp Timestamp::wholeSeconds() const
{
    return Timestamp(TimePoint(floor<seconds>(m_time)));
}

std::string Timestamp::iso8601() const
{
    const auto secondsPoint = floor<seconds>(m_time);
    const auto dayPoint = floor<days>(secondsPoint);
    const year_month_day date{dayPoint};
    const hh_mm_ss time{secondsPoint - dayPoint};
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buffer;
}

std::optional<Timestamp> Timestamp::parseISO8601(std::string_view text, bool allowFraction)
{
    std::size_t pos = 0;
    int yearValue = 0, monthValue = 0, dayValue = 0, hour = 0, minute = 0, second = 0;
    if (!readDigits(text, pos, 4, yearValue) || !expect(text, pos, '-') || !readDigits(text, pos, 2, monthValue) ||
        !expect(text, pos, '-') || !readDigits(text, pos, 2, dayValue) || !expect(text, pos, 'T') ||
        !readDigits(text, pos, 2, hour) || !expect(text, pos, ':') || !readDigits(text, pos, 2, minute) ||
        !expect(text, pos, ':') || !readDigits(text, pos, 2, second))
        return std::nullopt;

    const year_month_day date{year(yearValue), month(static_cast<unsigned>(monthValue)),
                              day(static_cast<unsigned>(dayValue))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    Clock::duration fraction{0};
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        if (!allowFraction)
            return std::nullopt;
        ++pos;
        const std::size_t start = pos;
        double scale = 0.1;
        double value = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            value += (text[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        fraction = duration_cast<Clock::duration>(duration<double>(value));
    }

    int offsetMinutes = 0;
    if (pos >= text.size())
        return std::nullopt;
    if (text[pos] == 'Z') {
        ++pos;
    } else if (text[pos] == '+' || text[pos] == '-') {
        const int sign = text[pos] == '-' ? -1 : 1;
        ++pos;
        int offsetHours = 0, offsetMins = 0;
        if (!readDigits(text, pos, 2, offsetHours))
            return std::nullopt;
        if (pos < text.size() && text[pos] == ':')
            ++pos;
        if (!readDigits(text, pos, 2, offsetMins) || offsetHours > 23 || offsetMins > 59)
            return std::nullopt;
        offsetMinutes = sign * (offsetHours * 60 + offsetMins);
    } else {
        return std::nullopt;
    }
    if (pos != text.size())
        return std::nullopt;

    const sys_seconds point = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - minutes(offsetMinutes);
    const std::int64_t unix = point.time_since_epoch().count();
    if (unix < -clockLimitSeconds || unix > clockLimitSeconds)
        return Timestamp(clampedPoint(unix));
    return Timestamp(clampedPoint(unix) + fraction);
}

} // namespace pelmar
