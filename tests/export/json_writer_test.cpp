// The JSON export writer: its exact layout, the value conversions, batching, and read-back by
// Python's json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "core/base/json_grammar.h"
#include "export/json/json_lines_writer.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

using test::fileContent;
using test::scratchFile;

// Python parses the file and prints it again with sorted keys, so a comparison rests on the values
// and not on the writer's spacing or key order. The path sits in single quotes in a shell command
// and must hold none itself.
std::string pythonCanonical(const fs::path &path)
{
    return test::runCommand(
               "python3 -c \"import json,sys; print(json.dumps(json.load(open(sys.argv[1],encoding='utf-8')),"
               "sort_keys=True,ensure_ascii=False))\" '" +
               path.string() + "'")
        .text;
}

} // namespace

TEST(JSONLinesWriter, ConvertsValuesByCase)
{
    struct Case {
        DBValue value;
        std::string json;
    };
    // A number goes bare only in a form JSON can carry: "007" becomes 7 and "1e3" becomes 1000,
    // while sixteen digits, an exponent no double holds or a leading space turn it into a string.
    // Bytes go as Base64, 01 02 03 giving AQID. The ff 00 case states its length of 2, since a
    // view made from the bare literal would stop at the zero byte.
    const std::vector<Case> cases = {
        {DBValue::text("x"), "\"x\""},
        {DBValue::text("a/b"), "\"a/b\""},
        {DBValue::text("q\"l\nr"), "\"q\\\"l\\nr\""},
        {DBValue::number("12"), "12"},
        {DBValue::number("-0.5"), "-0.5"},
        {DBValue::number("1e3"), "1000"},
        {DBValue::number("007"), "7"},
        {DBValue::number("1234567890123456"), "\"1234567890123456\""},
        {DBValue::number("1e400"), "\"1e400\""},
        {DBValue::number("NaN"), "\"NaN\""},
        {DBValue::number(" 5"), "\" 5\""},
        {DBValue::boolean(true), "true"},
        {DBValue::bytes(std::string_view("\x01\x02\x03")), "\"AQID\""},
        {DBValue::bytes(std::string_view("\xff\x00", 2)), "\"/wA=\""},
        // A JSON value goes as the server wrote it, its numbers never rounded through a double.
        {DBValue::json("{\"b\":1,\"a\":[true,null]}"), "{\"b\":1,\"a\":[true,null]}"},
        {DBValue::json("[1.10, 1e400, 12345678901234567890123]"), "[1.10, 1e400, 12345678901234567890123]"},
        {DBValue::json("{\n  \"a\": -0.0\r\n}"), "{   \"a\": -0.0  }"},
        {DBValue::json("42"), "42"},
        {DBValue::json("{oops"), "\"{oops\""},
        {DBValue::temporal("2024-01-02"), "\"2024-01-02\""},
        {DBValue::null(), "null"},
    };
    const std::vector<std::string> columns = {"v"};
    // Each value is a row of its own under the single column v, and the failure message shows the
    // expected JSON.
    for (const auto &c : cases)
        EXPECT_EQ(JSONLinesWriter::objectText(columns, std::span(&c.value, 1)), "{\"v\":" + c.json + "}") << c.json;

    // Keys come out sorted, so a precedes b although the columns are given the other way round,
    // and the third value has no column and is dropped.
    std::vector<std::string> two = {"b", "a"};
    std::vector<DBValue> row = {DBValue::number("2"), DBValue::text("x"), DBValue::text("extra")};
    EXPECT_EQ(JSONLinesWriter::objectText(two, row), "{\"a\":\"x\",\"b\":2}");
    // A row shorter than the columns leaves the key out; it doesn't write null for it.
    EXPECT_EQ(JSONLinesWriter::objectText(two, std::span(row).first(1)), "{\"b\":2}");
    std::vector<std::string> repeated = {"k", "k"};
    // With a repeated column name the later value wins: 2 is replaced by "x".
    EXPECT_EQ(JSONLinesWriter::objectText(repeated, row), "{\"k\":\"x\"}");
}

// The grammar alone: numbers of any size are JSON, anything off the grammar is not.
TEST(JSONGrammar, TellsJSONByItsGrammar)
{
    // The C++ escapes matter here: "tab\there" reaches the function with a raw tab, which JSON
    // forbids in a string, while the doubled backslashes reach it as JSON escapes.
    const std::pair<std::string_view, bool> cases[] = {
        {"[1.10, 1e400, -0, 0.5E-7]", true},
        {" {\"a\": [true, false, null, \"\\u00e9\\n\"]} ", true},
        {"12345678901234567890123", true},
        {"\"x\"", true},
        {"", false},
        {"[1,]", false},
        {"01", false},
        {"1.", false},
        {"-", false},
        {"{a:1}", false},
        {"[1] 2", false},
        {"\"tab\there\"", false},
        {"\"\\x\"", false},
        {"NaN", false},
        {"[[[[[[", false},
        {"\"\\u12G4\"", false},
    };
    for (const auto &[text, valid] : cases)
        EXPECT_EQ(isJSONText(text), valid) << text;
    // These brackets are balanced and refused for their depth alone; the bound lies somewhere from
    // 200 up to 299 levels.
    EXPECT_FALSE(isJSONText(std::string(300, '[') + std::string(300, ']'))) << "deeper than the bound";
    EXPECT_TRUE(isJSONText(std::string(200, '[') + std::string(200, ']')));
}

TEST(JSONLinesWriter, WritesTheLayoutAndBatches)
{
    auto empty = scratchFile("empty.json");
    {
        auto writer = JSONLinesWriter::create(empty.string(), {"a"});
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->finish());
    }
    // An export without rows is still a complete, empty array.
    EXPECT_EQ(fileContent(empty), "[\n\n]\n");

    auto path = scratchFile("rows.json");
    auto writer = JSONLinesWriter::create(path.string(), {"id", "name"});
    ASSERT_TRUE(writer);
    std::vector<DBValue> first = {DBValue::number("1"), DBValue::text("uno")};
    ASSERT_TRUE(writer->write(first));
    // The first row is still in memory: nothing reaches the file before the buffer fills.
    EXPECT_EQ(fs::file_size(path), 0u);
    // The text alone is as long as the threshold, so this row must push the whole buffer out, the
    // first row included.
    std::vector<DBValue> big = {DBValue::number("2"), DBValue::text(std::string(JSONLinesWriter::flushThreshold, 'z'))};
    ASSERT_TRUE(writer->write(big));
    EXPECT_EQ(writer->bufferedBytes(), 0u);
    ASSERT_TRUE(writer->write(first));
    ASSERT_TRUE(writer->finish());
    auto bytes = fileContent(path);
    // The comma belongs between rows, so it has to come out right across the flush as well.
    EXPECT_TRUE(bytes.starts_with("[\n  {\"id\":1,\"name\":\"uno\"},\n  {\"id\":2,\"name\":\"zzz"));
    EXPECT_TRUE(bytes.ends_with("\"},\n  {\"id\":1,\"name\":\"uno\"}\n]\n"));

    EXPECT_FALSE(JSONLinesWriter::create("/nonexistent-folder/x.json", {"a"}));
}

TEST(JSONLinesWriter, ReadsBackThroughPython)
{
    auto path = scratchFile("python.json");
    auto writer = JSONLinesWriter::create(path.string(), {"t", "n", "j", "b", "z", "e"});
    ASSERT_TRUE(writer);
    std::vector<DBValue> row = {DBValue::text("città \"q\" \\ / \t 😀 \x01"),
                                DBValue::number("3.25"),
                                DBValue::json("{\"nested\":{\"y\":[1,2,{\"x\":\"é\"}]}}"),
                                DBValue::boolean(false),
                                DBValue::null(),
                                DBValue::bytes(std::string_view("ab"))};
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(writer->write(row));
    ASSERT_TRUE(writer->finish());
    std::string one = "{\"b\": false, \"e\": \"YWI=\", \"j\": {\"nested\": {\"y\": [1, 2, {\"x\": \"é\"}]}}, "
                      "\"n\": 3.25, \"t\": \"città \\\"q\\\" \\\\ / \\t 😀 \\u0001\", \"z\": null}";
    EXPECT_EQ(pythonCanonical(path), "[" + one + ", " + one + ", " + one + "]\n");
}
