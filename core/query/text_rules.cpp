// Grapheme prefixes over ICU and number reading over the C library.
#include "core/query/text_rules.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

namespace pelmar::detail {

bool isAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

namespace {

icu::BreakIterator *graphemeIterator()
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

// Configured as core/base/unicode.cpp's standard collator: the tests of the row order check
// that the two agree.
icu::Collator *standardCollator()
{
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        icu::Locale locale = icu::Locale::getDefault();
        if (std::strcmp(locale.getVariant(), "POSIX") == 0 || std::strcmp(locale.getLanguage(), "c") == 0)
            locale = icu::Locale::getRoot();
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> made(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status))
            return std::unique_ptr<icu::Collator>();
        made->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        made->setAttribute(UCOL_NORMALIZATION_MODE, UCOL_ON, status);
        made->setStrength(icu::Collator::TERTIARY);
        return made;
    }();
    return collator.get();
}

} // namespace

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

    icu::BreakIterator *iterator = graphemeIterator();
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

std::optional<double> readCNumber(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    unsigned char first = static_cast<unsigned char>(text.front());
    if (first == ' ' || (first >= '\t' && first <= '\r'))
        return std::nullopt; // strtod would skip leading blanks
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    char small[64];
    std::string large;
    const char *terminated;
    if (text.size() < sizeof small) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        terminated = small;
    } else {
        large.assign(text);
        terminated = large.c_str();
    }
    if (std::strlen(terminated) != text.size())
        return std::nullopt; // an embedded NUL is an extra character
    char *end = nullptr;
    double value = strtod_l(terminated, &end, cLocale);
    if (end != terminated + text.size())
        return std::nullopt;
    return value;
}

} // namespace pelmar::detail
