// Unicode helpers over ICU.
#include "core/base/unicode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/dcfmtsym.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include "core/base/utf8.h"

namespace pelmar {

namespace {

// The number of ASCII bytes at the start of `bytes`, read eight at a time.
std::size_t asciiPrefixLength(std::string_view bytes)
{
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, bytes.data() + i, 8);
        if (word & 0x8080808080808080ULL)
            break;
    }
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
        ++i;
    return i;
}

icu::Locale effectiveLocale()
{
    // The C/POSIX locale collates like code points (capitals first); the root collation serves
    // better when no real locale is set.
    icu::Locale locale = icu::Locale::getDefault();
    if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strcmp(locale.getLanguage(), "c") == 0)
        return icu::Locale::getRoot();
    return locale;
}

icu::Collator *standardCollator()
{
    // One per thread: a collator is not safe to share while its attributes may change.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(effectiveLocale(), status));
        if (U_FAILURE(status))
            return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        made->setStrength(icu::Collator::TERTIARY);
        return made;
    }();
    return collator.get();
}

icu::BreakIterator *characterIterator()
{
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status))
            made.reset();
        return made;
    }();
    return iterator.get();
}

// Calls `visit` with the byte offset of each grapheme boundary after the start; stops when it
// returns false.
void forEachBoundary(std::string_view text, const std::function<bool(std::size_t)> &visit)
{
    icu::BreakIterator *iterator = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    UText *utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (!iterator || U_FAILURE(status)) {
        if (utext)
            utext_close(utext);
        for (std::size_t i = 1; i <= text.size(); ++i)
            if (!visit(i))
                return;
        return;
    }
    iterator->setText(utext, status);
    for (int32_t boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next())
        if (!visit(static_cast<std::size_t>(boundary)))
            break;
    // Detach the iterator from the text before the text goes away.
    icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(utext);
}

} // namespace

bool isValidUTF8(std::string_view bytes)
{
    std::size_t i = asciiPrefixLength(bytes);
    while (i < bytes.size()) {
        const std::size_t length = utf8SequenceLength(bytes, i);
        if (length == 0)
            return false;
        i += length;
        if (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80)
            i += asciiPrefixLength(bytes.substr(i));
    }
    return true;
}

int localizedStandardCompare(std::string_view left, std::string_view right)
{
    icu::Collator *collator = standardCollator();
    if (!collator) {
        const int order = left.compare(right);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result =
        collator->compareUTF8(icu::StringPiece(left.data(), static_cast<int32_t>(left.size())),
                              icu::StringPiece(right.data(), static_cast<int32_t>(right.size())), status);
    if (U_FAILURE(status)) {
        const int order = left.compare(right);
        return order < 0 ? -1 : order > 0 ? 1 : 0;
    }
    return result == UCOL_LESS ? -1 : result == UCOL_GREATER ? 1 : 0;
}

void preloadCollation()
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> root(icu::Collator::createInstance(icu::Locale::getRoot(), status));
}

std::string standardSortKey(std::string_view text)
{
    icu::Collator *collator = standardCollator();
    if (!collator)
        return std::string(text);
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    std::string key(static_cast<std::size_t>(unicode.length()) * 3 + 16, '\0');
    int32_t needed =
        collator->getSortKey(unicode, reinterpret_cast<uint8_t *>(key.data()), static_cast<int32_t>(key.size()));
    if (needed > static_cast<int32_t>(key.size())) {
        key.resize(static_cast<std::size_t>(needed));
        needed = collator->getSortKey(unicode, reinterpret_cast<uint8_t *>(key.data()), needed);
    }
    key.resize(needed > 0 ? static_cast<std::size_t>(needed) - 1 : 0); // without the closing zero byte
    return key;
}

std::string nfc(std::string_view text)
{
    if (isAscii(text))
        return std::string(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    const icu::StringPiece piece(text.data(), static_cast<int32_t>(text.size()));
    std::string composed;
    icu::StringByteSink<std::string> sink(&composed, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, piece, sink, nullptr, status);
    if (U_FAILURE(status))
        return std::string(text);
    return composed;
}

bool unicodeEquivalent(std::string_view left, std::string_view right)
{
    if (left == right)
        return true;
    if (isAscii(left) && isAscii(right))
        return false;
    return nfc(left) == nfc(right);
}

std::size_t unicodeHash(std::string_view text)
{
    return std::hash<std::string>{}(nfc(text));
}

std::size_t graphemeCount(std::string_view text)
{
    std::size_t count = 0;
    forEachBoundary(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t terminalColumns(std::string_view text)
{
    std::size_t columns = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = utf8SequenceLength(text, i);
        if (length == 0) {
            ++columns;
            ++i;
            continue;
        }
        const auto byte = [&](std::size_t k) { return static_cast<UChar32>(static_cast<unsigned char>(text[i + k])); };
        UChar32 code = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k)
            code = (code << 6) | (byte(k) & 0x3F);
        i += length;
        const auto category = static_cast<UCharCategory>(u_charType(code));
        if (category == U_NON_SPACING_MARK || category == U_ENCLOSING_MARK || category == U_FORMAT_CHAR ||
            code == 0x200B)
            continue;
        const auto width = static_cast<UEastAsianWidth>(u_getIntPropertyValue(code, UCHAR_EAST_ASIAN_WIDTH));
        columns += width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
    }
    return columns;
}

std::string graphemePrefix(std::string_view text, std::size_t count)
{
    return std::string(text.substr(0, graphemePrefixEnd(text, count).value_or(text.size())));
}

std::optional<std::size_t> graphemePrefixEnd(std::string_view text, std::size_t count)
{
    if (text.size() <= count)
        return std::nullopt; // every cluster takes at least one byte
    // ASCII runs: every byte is a cluster of its own, except CR LF, as long as the byte after
    // the cut is ASCII too (a combining mark would extend the last cluster).
    std::size_t clusters = 0;
    std::size_t offset = 0;
    bool asciiSoFar = true;
    while (offset < text.size() && clusters < count) {
        unsigned char c = static_cast<unsigned char>(text[offset]);
        if (c >= 0x80) {
            asciiSoFar = false;
            break;
        }
        offset += (c == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n') ? 2 : 1;
        ++clusters;
    }
    if (asciiSoFar) {
        if (offset >= text.size())
            return std::nullopt;
        if (static_cast<unsigned char>(text[offset]) < 0x80)
            return offset;
    }

    icu::BreakIterator *iterator = characterIterator();
    if (!iterator)
        return text.size() > count ? std::optional<std::size_t>(count) : std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    UText *utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status))
        return std::nullopt;
    iterator->setText(utext, status);
    int32_t boundary = iterator->first();
    for (std::size_t i = 0; i < count && boundary != icu::BreakIterator::DONE; ++i)
        boundary = iterator->next();
    // Detach the iterator from the text before the text goes away.
    icu::UnicodeString empty;
    iterator->setText(empty);
    utext_close(utext);
    if (boundary == icu::BreakIterator::DONE || static_cast<std::size_t>(boundary) >= text.size())
        return std::nullopt;
    return static_cast<std::size_t>(boundary);
}

std::u16string toUTF16(std::string_view text)
{
    // ASCII is its own UTF-16, unit for byte.
    if (isAscii(text))
        return std::u16string(text.begin(), text.end());
    const icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    return std::u16string(unicode.getBuffer(), static_cast<std::size_t>(unicode.length()));
}

std::string toUTF8(std::u16string_view text)
{
    if (std::all_of(text.begin(), text.end(), [](char16_t unit) { return unit < 0x80; }))
        return std::string(text.begin(), text.end());
    const icu::UnicodeString unicode(false, text.data(), static_cast<int32_t>(text.size()));
    std::string bytes;
    unicode.toUTF8String(bytes);
    return bytes;
}

std::string byteCountText(std::int64_t bytes)
{
    if (bytes < 1000 && bytes > -1000)
        return std::to_string(bytes) + " byte";

    static constexpr const char *units[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    // kB without decimals, MB with one, larger units with two; trailing zeros dropped.
    static constexpr int decimals[] = {0, 1, 2, 2, 2, 2};
    double value = std::fabs(static_cast<double>(bytes));
    std::size_t unit = 0;
    value /= 1000.0;
    while (unit + 1 < std::size(units) && std::round(value * 100) / 100 >= 1000.0) {
        value /= 1000.0;
        ++unit;
    }
    const double scale = std::pow(10.0, decimals[unit]);
    const auto scaled = static_cast<std::int64_t>(std::llround(value * scale));
    std::string text = std::to_string(scaled / static_cast<std::int64_t>(scale));
    std::int64_t fraction = scaled % static_cast<std::int64_t>(scale);
    int places = decimals[unit];
    while (places > 0 && fraction % 10 == 0 && fraction != 0) {
        fraction /= 10;
        --places;
    }
    if (fraction != 0) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::DecimalFormatSymbols symbols(effectiveLocale(), status);
        std::string separator = ",";
        if (U_SUCCESS(status)) {
            separator.clear();
            symbols.getConstSymbol(icu::DecimalFormatSymbols::kDecimalSeparatorSymbol).toUTF8String(separator);
        }
        std::string digits = std::to_string(fraction);
        digits.insert(0, static_cast<std::size_t>(places) - digits.size(), '0');
        text += separator + digits;
    }
    return (bytes < 0 ? "-" : "") + text + " " + units[unit];
}

std::string searchFolded(std::string_view text)
{
    if (isAscii(text)) {
        std::string folded(text);
        for (char &c : folded)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        return folded;
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2 *decompose = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status))
        return std::string(text);
    const icu::UnicodeString source =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    icu::UnicodeString decomposed = decompose->normalize(icu::UnicodeString(source).foldCase(), status);
    if (U_FAILURE(status))
        return std::string(text);
    icu::UnicodeString kept;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK && u_charType(c) != U_ENCLOSING_MARK)
            kept.append(c);
        i += U16_LENGTH(c);
    }
    std::string folded;
    kept.toUTF8String(folded);
    return folded;
}

bool searchContains(std::string_view haystack, std::string_view foldedNeedle)
{
    if (foldedNeedle.empty())
        return true;
    if (isAscii(haystack)) {
        // Without a temporary: compare lower-cased bytes in place.
        const std::size_t n = foldedNeedle.size();
        if (n > haystack.size())
            return false;
        for (std::size_t start = 0; start + n <= haystack.size(); ++start) {
            std::size_t k = 0;
            for (; k < n; ++k) {
                char c = haystack[start + k];
                if (c >= 'A' && c <= 'Z')
                    c = static_cast<char>(c - 'A' + 'a');
                if (c != foldedNeedle[k])
                    break;
            }
            if (k == n)
                return true;
        }
        return false;
    }
    return searchFolded(haystack).find(foldedNeedle) != std::string::npos;
}

std::size_t completeUTF8Prefix(std::string_view text)
{
    // Walks back over at most three continuation bytes to the lead byte of the last character.
    std::size_t end = text.size();
    for (std::size_t back = 1; back <= std::min<std::size_t>(4, text.size()); ++back) {
        const auto byte = static_cast<unsigned char>(text[text.size() - back]);
        if ((byte & 0xC0) == 0x80)
            continue;
        const std::size_t length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 1;
        if (length > back)
            end = text.size() - back;
        break;
    }
    return end;
}

} // namespace pelmar
