// Unicode helpers on ICU for UTF-8 text: the localized standard compare (the file manager's order:
// letters before case, digit runs by value), canonical (NFC) equivalence, grapheme clusters,
// UTF-16 conversion and the byte-size text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

// The longest prefix of `text` that ends on a whole UTF-8 character: a character whose last
// bytes have not come yet (a stream cut it) is left out.
std::size_t completeUTF8Prefix(std::string_view text);
// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF. Runs of ASCII are
// checked eight bytes at a time, since drivers check every text cell with it.
bool isValidUTF8(std::string_view bytes);
// Every byte below 0x80, eight at a time (drivers check whole rows with it).
inline bool isAscii(std::string_view text)
{
    std::uint64_t high = 0;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        high |= word;
    }
    for (; i < text.size(); ++i)
        high |= static_cast<unsigned char>(text[i]);
    return (high & 0x8080808080808080ULL) == 0;
}

// The current locale's collation with numeric ordering: "file2" before "file10", case and accents
// only break ties between texts that are otherwise equal. -1, 0 or 1.
int localizedStandardCompare(std::string_view left, std::string_view right);
// A byte key whose byte order is localizedStandardCompare()'s order, for sorting many texts.
std::string standardSortKey(std::string_view text);
// Loads the collation data every collator is built on, which the first one made otherwise loads
// (about a millisecond), so that it can be done on a thread that has time for it.
void preloadCollation();

// The text as search compares it: case folded, accents and other combining marks removed.
std::string searchFolded(std::string_view text);
// The localized standard containment of search fields: `needle` found in `haystack` regardless of
// letter case and diacritics ("cafe" finds "Caffè Éclair"). `foldedNeedle` is searchFolded()'s.
bool searchContains(std::string_view haystack, std::string_view foldedNeedle);

// Canonical composition (NFC); invalid UTF-8 comes back unchanged.
std::string nfc(std::string_view text);
// True when the texts are canonically equivalent ("é" precomposed or as "e" + U+0301).
bool unicodeEquivalent(std::string_view left, std::string_view right);
// A hash that agrees with unicodeEquivalent().
std::size_t unicodeHash(std::string_view text);

// User-perceived characters (extended grapheme clusters): an emoji sequence, a letter with its
// marks and CR LF each count as one.
std::size_t graphemeCount(std::string_view text);
// The columns a terminal gives the text: two for each wide or full-width character (East Asian
// Width W or F), none for combining marks, format characters and the zero-width space, one for
// any other character and for each byte outside valid UTF-8.
std::size_t terminalColumns(std::string_view text);
// The first `count` grapheme clusters (the whole text when it has no more).
std::string graphemePrefix(std::string_view text, std::size_t count);
// The byte offset at which the first `count` grapheme clusters end, or absent when the text has
// no more than `count` of them; reads no further than the cut.
std::optional<std::size_t> graphemePrefixEnd(std::string_view text, std::size_t count);

std::u16string toUTF16(std::string_view text);
std::string toUTF8(std::u16string_view text);

// A size in the file style: decimal multiples (1 kB = 1000 byte), the locale's decimal separator:
// "512 byte", "12 kB", "1,5 MB", "2,25 GB".
std::string byteCountText(std::int64_t bytes);

} // namespace pelmar
