// How far a MySQL or MariaDB dump got when its restore stopped at a line: tables replaced, the one
// left half loaded, those dropped and not made again; the client's line read from its failure.
#include <gtest/gtest.h>

#include <sstream>

#include "host/backup/dump_progress.h"

using namespace pelmar;

TEST(DumpProgress, TheFailedLineOfTheClientsText)
{
    const std::pair<std::string, std::optional<std::size_t>> cases[] = {
        {"ERROR 1064 (42000) at line 89: You have an error in your SQL syntax", 89},
        {"ERROR 1146 (42S02) at line 1: Table 'x' doesn't exist", 1},
        {"ERROR 2013 (HY000): Lost connection", std::nullopt},
        {"ERROR 1064 (42000) at line : nothing", std::nullopt},
        {"ERROR 1064 (42000) at line 0: zero", std::nullopt},
        {"ERROR at line 99999999999999999999999999: huge", 999999999999999999u},
    };
    for (const auto &[text, line] : cases)
        EXPECT_EQ(DumpProgress::failedLine(text), line) << text;
}

TEST(DumpProgress, TablesBeforeTheLineAreReplacedTheOneItStoppedInIsNamed)
{
    const std::string dump = "-- MariaDB dump\n"                         // 1
                             "DROP TABLE IF EXISTS `a`;\n"                // 2
                             "CREATE TABLE `a` (\n"                       // 3
                             "  `id` int\n"                               // 4
                             ");\n"                                       // 5
                             "INSERT INTO `a` VALUES (1),(2);\n"          // 6
                             "DROP TABLE IF EXISTS `b``q`;\n"             // 7
                             "CREATE TABLE `b``q` (`id` int);\n"          // 8
                             "INSERT INTO `b``q` VALUES (1);\n"           // 9
                             "INSERT INTO `b``q` VALUES (2) broken;\n"    // 10
                             "DROP TABLE IF EXISTS `c`;\n"                // 11
                             "CREATE TABLE `c` broken (`id` int);\n"      // 12
                             "INSERT INTO `c` VALUES (1);\n";             // 13
    struct Case {
        std::size_t line;
        DumpProgress expected;
    };
    const Case cases[] = {
        {1, {}},
        {3, {{}, std::nullopt, {"a"}}},
        {6, {{}, "a", {}}},
        {7, {{"a"}, std::nullopt, {}}},
        {10, {{"a"}, "b`q", {}}},
        {12, {{"a", "b`q"}, std::nullopt, {"c"}}},
        {13, {{"a", "b`q"}, "c", {}}},
        {500, {{"a", "b`q", "c"}, std::nullopt, {}}},
    };
    for (const Case &c : cases) {
        std::istringstream in(dump);
        EXPECT_EQ(DumpProgress::of(in, c.line), c.expected) << "line " << c.line;
    }
    // Reading stops at its bound: nothing past it counts.
    std::istringstream in(dump);
    EXPECT_EQ(DumpProgress::of(in, 12, 20), (DumpProgress{{}, std::nullopt, {"a"}}));
}
