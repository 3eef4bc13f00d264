// visibleText: what hides or reorders text is written out, and a long name is cut in the middle.
#include <gtest/gtest.h>

#include "core/base/display_text.h"

namespace pelmar {
namespace {

TEST(DisplayText, WritesOutWhatHidesOrReordersText)
{
    struct Case {
        const char *name;
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "Vendite 2026", "Vendite 2026"},
        {"accents and other scripts stay", "caffè 漢字 Ωμέγα", "caffè 漢字 Ωμέγα"},
        {"right-to-left override", "live\xE2\x80\xAE" "eman", "live<U+202E>eman"},
        {"isolates and marks", "a\xE2\x81\xA6" "b\xE2\x80\x8F" "c", "a<U+2066>b<U+200F>c"},
        {"line feed, carriage return, escape, bell", "a\nb\rc\x1b[2J\x07", "a<U+000A>b<U+000D>c<U+001B>[2J<U+0007>"},
        {"NUL", std::string("a\0b", 3), "a<U+0000>b"},
        {"C1 control", "a\xC2\x85" "b", "a<U+0085>b"},
        {"line separator and zero width", "a\xE2\x80\xA8" "b\xE2\x80\x8B" "c", "a<U+2028>b<U+200B>c"},
        {"invalid UTF-8", "caf\xE9", "caf\xEF\xBF\xBD"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(visibleText(c.in), c.shown) << c.name;
}

TEST(DisplayText, ALongNameIsCutInTheMiddleOnCharacterBoundaries)
{
    EXPECT_EQ(visibleText("abcdefghij", 0), "abcdefghij");
    EXPECT_EQ(visibleText("abcdefghij", 10), "abcdefghij");
    EXPECT_EQ(visibleText("abcdefghij", 5), "ab…ij");
    EXPECT_EQ(visibleText("abcdefghij", 6), "abc…ij");
    // Characters, not bytes: a name of accented letters keeps whole letters at both ends.
    EXPECT_EQ(visibleText("èèèèèèèèèè", 5), "èè…èè");
    const std::string huge(10000, 'x');
    const std::string shown = visibleText(huge, 80);
    EXPECT_EQ(shown, std::string(40, 'x') + "…" + std::string(39, 'x'));
}

} // namespace
} // namespace pelmar
