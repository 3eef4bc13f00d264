// QueryResult's status line, duration text and lookups.
#include "core/query/query_result.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <unicode/locid.h>
#include <unicode/numberformatter.h>

namespace pelmar {

namespace {

// The formatter of the locale last asked for on this thread, made once: building one costs far
// more than formatting with it, and a script of many statements formats a count for each.
const icu::number::LocalizedNumberFormatter &formatterFor(const icu::Locale &locale)
{
    struct Made {
        std::string name;
        icu::number::LocalizedNumberFormatter formatter;
    };
    thread_local std::optional<Made> made;
    if (!made || made->name != locale.getName())
        made.emplace(Made{locale.getName(), icu::number::NumberFormatter::withLocale(locale)});
    return made->formatter;
}

// The locale's text of a count below this is kept once made: a script's statements touch few
// rows each, and formatting the same small count again for each would cost more than the run.
constexpr std::int64_t keptCounts = 1024;

std::string formattedCount(std::int64_t count, const icu::Locale &locale);

std::string groupedCount(std::int64_t count, const icu::Locale &locale)
{
    if (count < 0 || count >= keptCounts)
        return formattedCount(count, locale);
    struct Kept {
        std::string name;
        std::vector<std::optional<std::string>> texts;
    };
    thread_local Kept kept;
    if (kept.name != locale.getName() || kept.texts.empty())
        kept = Kept{locale.getName(), std::vector<std::optional<std::string>>(std::size_t(keptCounts))};
    std::optional<std::string> &text = kept.texts[std::size_t(count)];
    if (!text)
        text = formattedCount(count, locale);
    return *text;
}

std::string formattedCount(std::int64_t count, const icu::Locale &locale)
{
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString formatted = formatterFor(locale).formatInt(count, status).toString(status);
    if (U_FAILURE(status))
        return std::to_string(count);
    std::string text;
    formatted.toUTF8String(text);
    return text;
}

std::string summaryFor(const QueryResult &result, const icu::Locale &locale,
                       std::optional<std::int64_t> rowCount = std::nullopt)
{
    const std::string duration = QueryResult::formatDuration(result.duration);
    if (result.hasColumns()) {
        const auto count = rowCount.value_or(static_cast<std::int64_t>(result.rows.size()));
        std::string line = groupedCount(count, locale) + (count == 1 ? " riga" : " righe");
        if (result.isTruncated)
            line += " (troncate)";
        return line + " · " + duration;
    }
    if (!result.affectedRows)
        return result.commandTag.value_or("OK") + " · " + duration;
    return groupedCount(*result.affectedRows, locale) +
           (*result.affectedRows == 1 ? " riga interessata · " : " righe interessate · ") + duration;
}

} // namespace

std::string shownCellText(const DBValue &value, const ResultColumn &column)
{
    if (column.shownDigits <= 0 || column.shownDigits > 17 || !value.isNumber())
        return value.cellText();
    const std::string_view exact = value.payload();
    if (exact.find_first_of(".eE") == std::string_view::npos)
        return value.cellText();
    double number = 0;
    const auto [parsedEnd, parseError] = std::from_chars(exact.data(), exact.data() + exact.size(), number);
    if (parseError != std::errc() || parsedEnd != exact.data() + exact.size() || !std::isfinite(number))
        return value.cellText();
    std::array<char, 40> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + 32, number, std::chars_format::general, column.shownDigits);
    if (error != std::errc())
        return value.cellText();
    std::string rounded(buffer.data(), end);
    // A value those digits hold already is shown as it was sent.
    double back = 0;
    std::from_chars(rounded.data(), rounded.data() + rounded.size(), back);
    if (back == number)
        return value.cellText();
    if (rounded.find('.') == std::string::npos) {
        const std::size_t exponent = rounded.find('e');
        rounded.insert(exponent == std::string::npos ? rounded.size() : exponent, ".0");
    }
    return rounded;
}

std::string columnsCutMessage(std::uint64_t count)
{
    return "Il server ha inviato " + std::to_string(count) + " colonne: sono mostrate solo le prime " +
           std::to_string(resultColumnLimit) + ", le altre non sono state lette.";
}

std::string columnsRefusedMessage(std::uint64_t count)
{
    return "Il server ha inviato un risultato di " + std::to_string(count) + " colonne: se ne leggono al massimo " +
           std::to_string(resultColumnLimit) + ".";
}

std::string QueryResult::summary() const
{
    return summaryFor(*this, icu::Locale::getDefault());
}

std::string QueryResult::summary(const std::string &localeName) const
{
    return summaryFor(*this, icu::Locale(localeName.c_str()));
}

std::string QueryResult::streamedSummary(std::int64_t rowCount) const
{
    return summaryFor(*this, icu::Locale::getDefault(), rowCount);
}

std::string QueryResult::formatDuration(std::chrono::nanoseconds duration)
{
    double milliseconds = std::chrono::duration<double, std::milli>(duration).count();
    if (milliseconds < 1.0)
        return "<1 ms";
    char buffer[64];
    if (milliseconds < 1000.0) {
        std::snprintf(buffer, sizeof buffer, "%.0f ms", std::round(milliseconds));
        return buffer;
    }
    // "%.2f" in the C locale: the decimal separator is a point everywhere.
    double seconds = milliseconds / 1000.0;
    long long hundredths = std::llround(seconds * 100.0);
    std::snprintf(buffer, sizeof buffer, "%lld.%02lld s", hundredths / 100, hundredths % 100);
    return buffer;
}

std::optional<std::size_t> QueryResult::columnIndex(std::string_view name) const
{
    for (std::size_t index = 0; index < columns.size(); ++index)
        if (columns[index].name == name)
            return index;
    return std::nullopt;
}

const DBValue &QueryResult::value(std::ptrdiff_t row, std::string_view column) const
{
    static const DBValue nullValue;
    std::optional<std::size_t> index = columnIndex(column);
    if (!index || row < 0 || static_cast<std::size_t>(row) >= rows.size())
        return nullValue;
    const ResultRow values = rows[static_cast<std::size_t>(row)];
    return *index < values.size() ? values[*index] : nullValue;
}

} // namespace pelmar
