// The streaming readers' string and nested-value scanning against the general JSON parser:
// strings of every length past five eight-byte words, with an escaped quote, an escaped
// backslash, a bracket or bytes outside ASCII at each place, alone and inside nested values, end
// where the value ends, and every cut of the text short of that end asks for more (a cut after a
// backslash too), so that the reader goes on once the rest arrives.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "drivers/remote/json_scan.h"

namespace pelmar {
namespace {

using json_scan::Scan;

// The text between a string's quotes: `length` plain bytes with `odd` put in at `at`.
std::vector<std::string> oddStrings()
{
    const std::string_view odds[] = {R"(\")", R"(\\)", "[", "]", "{", "}", "\xC3\xA8", R"(\u00e9)", R"(\\\")"};
    std::vector<std::string> strings;
    for (std::size_t length = 0; length <= 40; ++length) {
        strings.push_back(std::string(length, 'p'));
        for (std::size_t at = 0; at <= length; ++at)
            for (const std::string_view odd : odds)
                strings.push_back(std::string(at, 'a') + std::string(odd) + std::string(length - at, 'b'));
    }
    return strings;
}

TEST(JSONScan, StringsEndWhereTheGeneralParserEndsThemAndEveryCutAsksForMore)
{
    for (const std::string &inner : oddStrings()) {
        SCOPED_TRACE(inner);
        const std::string value = "\"" + inner + "\"";
        ASSERT_TRUE(nlohmann::json::accept(value));
        const std::string text = value + ",";
        std::size_t end = 0;
        bool plain = false, high = false;
        ASSERT_EQ(json_scan::scanString(text, 1, end, plain, high), Scan::complete);
        EXPECT_EQ(end, value.size());
        EXPECT_EQ(plain, inner.find('\\') == std::string::npos);
        EXPECT_EQ(high, inner.find('\xC3') != std::string::npos);
        std::string decoded;
        ASSERT_TRUE(json_scan::decodeString(inner, decoded));
        EXPECT_EQ(decoded, nlohmann::json::parse(value).get<std::string>());
        for (std::size_t cut = 1; cut < value.size(); ++cut)
            ASSERT_EQ(json_scan::scanString(std::string_view(text).substr(0, cut), 1, end, plain, high),
                      Scan::incomplete)
                << "cut at " << cut;
    }
}

TEST(JSONScan, NestedValuesEndWhereTheGeneralParserEndsThemAndEveryCutAsksForMore)
{
    for (const std::string &inner : oddStrings()) {
        SCOPED_TRACE(inner);
        const std::string value = R"({")" + inner + R"(":[")" + inner + R"(",{"k":")" + inner + R"("},[]],"t":{}})";
        ASSERT_TRUE(nlohmann::json::accept(value));
        ASSERT_FALSE(nlohmann::json::accept(std::string_view(value).substr(0, value.size() - 1)));
        const std::string text = value + ",";
        std::size_t end = 0;
        ASSERT_EQ(json_scan::scanValue(text, 0, end), Scan::complete);
        EXPECT_EQ(end, value.size());
        for (std::size_t cut = 1; cut < value.size(); ++cut)
            ASSERT_EQ(json_scan::scanValue(std::string_view(text).substr(0, cut), 0, end), Scan::incomplete)
                << "cut at " << cut;
    }
}

} // namespace
} // namespace pelmar
