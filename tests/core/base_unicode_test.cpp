// Unicode helpers: UTF-8 validation and repair, collation order, canonical equivalence, grapheme
// clusters and sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <unicode/locid.h>
#include <vector>

#include "core/base/unicode.h"
#include "core/base/utf8.h"

namespace pelmar {

// Checks the Unicode helpers against literal inputs whose exact bytes or code points matter,
// mostly as tables of input and expected result walked by one loop. The tests are independent of
// each other, and several check two helpers against one another: validation against repair,
// equivalence against the hash, UTF-16 against its way back. The one state outside a test's own
// locals is ICU's default locale, which the byte count test sets before it formats anything.
TEST(Unicode, UTF8ValidationAndRepairAgree)
{
    struct Case {
        std::string bytes;
        std::string repaired;
    };
    // U+FFFD in UTF-8. One stands for each rejected piece, not each rejected byte: E2 82 is a good
    // start cut short and gives one, while in E0 80 AF the 80 may not follow E0, so all three
    // bytes fail singly.
    const std::string r = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"", ""},
        {"plain ascii text longer than eight bytes", "plain ascii text longer than eight bytes"},
        {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80 and more ascii after it", "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80 and more ascii after it"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"}, // U+10FFFF
        {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xC3", r},
        {"\xE2\x82", r},
        {"\xE2\x82z", r + "z"},
        {"\xC0\xAF", r + r},              // overlong
        {"\xE0\x80\xAF", r + r + r},       // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},       // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
        {"\xF5\x80", r + r},
        {"12345678\x80", "12345678" + r},
        {"1234567\xC3\xA9" "12345678\xA9", "1234567\xC3\xA9" "12345678" + r},
    };
    for (const Case &c : cases) {
        // Input is valid exactly when repair leaves it alone, which also holds for text that
        // already contains U+FFFD.
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.repaired) << c.bytes;
        EXPECT_EQ(decodeUTF8ReplacingInvalid(c.bytes), c.repaired) << c.bytes;
        EXPECT_TRUE(isValidUTF8(decodeUTF8ReplacingInvalid(c.bytes))) << c.bytes;
    }
    // The second argument is a byte offset. Zero means no whole sequence starts there: F0 9F 98
    // lacks its fourth byte, and offset 1 of C3 A8 is a continuation byte.
    EXPECT_EQ(utf8SequenceLength("a", 0), 1u);
    EXPECT_EQ(utf8SequenceLength("x\xC3\xA8", 1), 2u);
    EXPECT_EQ(utf8SequenceLength("\xE2\x82\xAC", 0), 3u);
    EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98\x80", 0), 4u);
    EXPECT_EQ(utf8SequenceLength("\xF0\x9F\x98", 0), 0u);
    EXPECT_EQ(utf8SequenceLength("\xC3\xA8", 1), 0u);
}

TEST(Unicode, StandardCompareOrdersLettersBeforeCaseAndDigitRunsByValue)
{
    std::vector<std::string> names{"file10", "File2", "éclair", "file2", "eclair", "b", "A", "file1"};
    std::sort(names.begin(), names.end(),
              [](const std::string &l, const std::string &r) { return localizedStandardCompare(l, r) < 0; });
    // Case only breaks ties, so file2 and File2 stay together ahead of file10, whose digits count
    // as 10 and not as 1 followed by 0.
    const std::vector<std::string> expected{"A", "b", "eclair", "éclair", "file1", "file2", "File2", "file10"};
    EXPECT_EQ(names, expected);
    EXPECT_EQ(localizedStandardCompare("caf\u00e9", "cafe\u0301"), 0);
    EXPECT_EQ(localizedStandardCompare("x", "x"), 0);
}

TEST(Unicode, CanonicalEquivalenceAndItsHash)
{
    const std::string composed = "Citt\u00e0";
    const std::string decomposed = "Citta\u0300";
    EXPECT_NE(composed, decomposed);
    EXPECT_TRUE(unicodeEquivalent(composed, decomposed));
    EXPECT_EQ(unicodeHash(composed), unicodeHash(decomposed));
    EXPECT_EQ(nfc(decomposed), composed);
    EXPECT_FALSE(unicodeEquivalent("citta", composed));
    EXPECT_FALSE(unicodeEquivalent("A", "a"));
    const std::string broken = "a\xff";
    // Invalid UTF-8 comes back from nfc byte for byte, with no replacement character.
    EXPECT_EQ(nfc(broken), broken);
}

TEST(Unicode, GraphemeClusters)
{
    struct Case {
        std::string text;
        std::size_t count;
        std::string firstTwo;
    };
    // Joiners fuse the three-person family into one cluster, and regional indicators pair up, so
    // four of them make two flags and the x a third cluster.
    const Case cases[] = {
        {"", 0, ""},
        {"abc", 3, "ab"},
        {"e\u0301x", 2, "e\u0301x"},
        {"\r\nz", 2, "\r\nz"},
        {"\U0001F468\u200D\U0001F469\u200D\U0001F467!?", 3, "\U0001F468\u200D\U0001F469\u200D\U0001F467!"},
        {"\U0001F1EE\U0001F1F9\U0001F1EB\U0001F1F7x", 3, "\U0001F1EE\U0001F1F9\U0001F1EB\U0001F1F7"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(graphemeCount(c.text), c.count) << c.text;
        EXPECT_EQ(graphemePrefix(c.text, 2), c.firstTwo) << c.text;
        EXPECT_EQ(graphemePrefix(c.text, 100), c.text);
        EXPECT_EQ(graphemePrefix(c.text, 0), "");
    }
}

TEST(Unicode, UTF16RoundTrip)
{
    const std::string text = "a\u00e8\U0001F600";
    const std::u16string wide = toUTF16(text);
    // One unit each for a and è, plus a surrogate pair for the emoji.
    EXPECT_EQ(wide.size(), 4u);
    EXPECT_EQ(toUTF8(wide), text);
}

TEST(Unicode, ByteCountTextUsesDecimalMultiples)
{
    UErrorCode status = U_ZERO_ERROR;
    // The expected decimal commas depend on this locale.
    icu::Locale::setDefault(icu::Locale("it_IT"), status);
    struct Case {
        std::int64_t bytes;
        const char *text;
    };
    // Rounding can move a value up a unit: 999999 would round to 1000 kB and is shown as 1 MB.
    // Trailing zeros go, inner ones stay, as in 2,05 GB.
    const Case cases[] = {
        {0, "0 byte"},           {999, "999 byte"},       {1000, "1 kB"},          {1499, "1 kB"},
        {12345, "12 kB"},        {999999, "1 MB"},        {1500000, "1,5 MB"},     {1000000, "1 MB"},
        {2250000000, "2,25 GB"}, {2050000000, "2,05 GB"}, {3000000000000, "3 TB"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(byteCountText(c.bytes), c.text) << c.bytes;
}

} // namespace pelmar
