// The JSON export writer: its exact layout, the value conversions, batching, and read-back by
// Python's json module.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "export/json/json_lines_writer.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

using test::fileContent;
using test::scratchFile;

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
        {DBValue::json("{\"b\":1,\"a\":[true,null]}"), "{\"a\":[true,null],\"b\":1}"},
        {DBValue::json("42"), "42"},
        {DBValue::json("{oops"), "\"{oops\""},
        {DBValue::temporal("2024-01-02"), "\"2024-01-02\""},
        {DBValue::null(), "null"},
    };
    const std::vector<std::string> columns = {"v"};
    for (const auto &c : cases)
        EXPECT_EQ(JSONLinesWriter::objectText(columns, std::span(&c.value, 1)), "{\"v\":" + c.json + "}") << c.json;

    std::vector<std::string> two = {"b", "a"};
    std::vector<DBValue> row = {DBValue::number("2"), DBValue::text("x"), DBValue::text("extra")};
    EXPECT_EQ(JSONLinesWriter::objectText(two, row), "{\"a\":\"x\",\"b\":2}");
    EXPECT_EQ(JSONLinesWriter::objectText(two, std::span(row).first(1)), "{\"b\":2}");
    std::vector<std::string> repeated = {"k", "k"};
    EXPECT_EQ(JSONLinesWriter::objectText(repeated, row), "{\"k\":\"x\"}");
}

TEST(JSONLinesWriter, WritesTheLayoutAndBatches)
{
    auto empty = scratchFile("empty.json");
    {
        auto writer = JSONLinesWriter::create(empty.string(), {"a"});
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->finish());
    }
    EXPECT_EQ(fileContent(empty), "[\n\n]\n");

    auto path = scratchFile("rows.json");
    auto writer = JSONLinesWriter::create(path.string(), {"id", "name"});
    ASSERT_TRUE(writer);
    std::vector<DBValue> first = {DBValue::number("1"), DBValue::text("uno")};
    ASSERT_TRUE(writer->write(first));
    EXPECT_EQ(fs::file_size(path), 0u);
    std::vector<DBValue> big = {DBValue::number("2"), DBValue::text(std::string(JSONLinesWriter::flushThreshold, 'z'))};
    ASSERT_TRUE(writer->write(big));
    EXPECT_EQ(writer->bufferedBytes(), 0u);
    ASSERT_TRUE(writer->write(first));
    ASSERT_TRUE(writer->finish());
    auto bytes = fileContent(path);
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
