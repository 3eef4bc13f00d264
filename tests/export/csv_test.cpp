// The CSV writer and reader: the quoting rule, buffered writing, read-back by Python's csv module,
// and the reader's edge cases (quotes, line ends, marks, ragged rows, encodings, delimiter guess).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "export/csv/csv_document.h"
#include "export/csv/csv_writer.h"
#include "tests/export/export_test_support.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
namespace fs = std::filesystem;

namespace {

using test::fileContent;
using test::runCommand;
using test::scratchFile;
using Fields = std::vector<std::optional<std::string>>;
using Rows = std::vector<std::vector<std::string>>;

// The rows as Python's csv module reads them (utf-8-sig drops the mark).
Rows pythonRows(const fs::path &path, const std::string &delimiter)
{
    std::string script = "import csv,json,sys; csv.field_size_limit(1<<30); "
                         "f=open(sys.argv[1],newline='',encoding='utf-8-sig'); "
                         "print(json.dumps(list(csv.reader(f,delimiter=sys.argv[2]))))";
    auto out = runCommand("python3 -c \"" + script + "\" '" + path.string() + "' '" + delimiter + "'").text;
    auto parsed = nlohmann::json::parse(out, nullptr, false);
    if (!parsed.is_array())
        return {{"python could not read the file"}};
    return parsed.get<Rows>();
}

} // namespace

TEST(CSVWriter, QuotesFieldsByTheRule)
{
    struct Case {
        std::string text;
        std::string delimiter;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"a", ",", "a"},
        {"b,c", ",", "\"b,c\""},
        {"x\"y", ",", "\"x\"\"y\""},
        // The empty text is quoted: an empty field reads back as NULL.
        {"", ",", "\"\""},
        {"l1\nl2", ",", "\"l1\nl2\""},
        {"l1\rl2", ",", "\"l1\rl2\""},
        {"l1\r\nl2", ",", "\"l1\r\nl2\""},
        {" lead", ",", "\" lead\""},
        {"trail ", ",", "\"trail \""},
        {"\ttab\t", ",", "\ttab\t"},
        {"a,b", "\t", "a,b"},
        {"a\tb", "\t", "\"a\tb\""},
        {"città", ";", "città"},
        {"a;b", ";", "\"a;b\""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CSVWriter::quoted(c.text, c.delimiter), c.field) << c.text;

    Fields fields = {"a", "b,c", "x\"y", ""};
    EXPECT_EQ(CSVWriter::line(fields), "a,\"b,c\",\"x\"\"y\",\"\"\r\n");
    const std::vector<std::optional<std::string>> absent = {std::nullopt, std::string(), std::nullopt};
    EXPECT_EQ(CSVWriter::line(absent), ",\"\",\r\n");
    EXPECT_EQ(CSVWriter::line(Fields{}), "\r\n");
    std::vector<DBValue> values = {DBValue::null(),
                                   DBValue::text(""),
                                   DBValue::boolean(true),
                                   DBValue::boolean(false),
                                   DBValue::bytes(std::string_view("\x01\xAB\xFF", 3)),
                                   DBValue::number("-1.50"),
                                   DBValue::json("{\"k\":1}"),
                                   DBValue::temporal("2024-01-02 03:04:05")};
    EXPECT_EQ(CSVWriter::line(values), ",\"\",true,false,0x01abff,-1.50,\"{\"\"k\"\":1}\",2024-01-02 03:04:05\r\n");
}

TEST(CSVWriter, MarkAndBufferedWrites)
{
    auto marked = scratchFile("marked.csv");
    auto plain = scratchFile("plain.csv");
    {
        auto writer = CSVWriter::create(marked.string(), ",", true);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->close());
        auto other = CSVWriter::create(plain.string(), ",", false);
        ASSERT_TRUE(other);
        ASSERT_TRUE(other->close());
    }
    EXPECT_EQ(fileContent(marked), "\xEF\xBB\xBF");
    EXPECT_EQ(fileContent(plain), "");

    auto path = scratchFile("buffered.csv");
    auto writer = CSVWriter::create(path.string(), ",", false);
    ASSERT_TRUE(writer);
    // Small records accumulate in memory until the buffer passes the threshold.
    Fields small = {std::string(100, 'x')};
    std::size_t written = 0;
    while (writer->bufferedBytes() + 102 <= CSVWriter::flushThreshold) {
        ASSERT_TRUE(writer->write(small));
        written += 102;
    }
    EXPECT_EQ(fs::file_size(path), 0u);
    ASSERT_TRUE(writer->write(small));
    EXPECT_EQ(writer->bufferedBytes(), 0u);
    EXPECT_GT(fs::file_size(path), CSVWriter::flushThreshold);
    // A record larger than the threshold goes out the moment it is added.
    Fields large = {std::string(CSVWriter::flushThreshold + 1, 'y')};
    ASSERT_TRUE(writer->write(large));
    EXPECT_EQ(writer->bufferedBytes(), 0u);
    ASSERT_TRUE(writer->write(small));
    ASSERT_TRUE(writer->close());
    EXPECT_EQ(pythonRows(path, ",").size(), written / 102 + 3);
}

TEST(CSVWriter, OpeningAMissingFolderFails)
{
    auto writer = CSVWriter::create("/nonexistent-folder/x.csv");
    ASSERT_FALSE(writer);
    EXPECT_NE(errorMessage(writer.error()).find("/nonexistent-folder/x.csv"), std::string::npos);
}

// What the writer writes, Python's csv module and our reader read back as the same rows.
TEST(CSVWriter, ReadsBackThroughPythonAndTheReader)
{
    std::vector<std::vector<DBValue>> records = {
        {DBValue::text("id"), DBValue::text("name"), DBValue::text("note")},
        {DBValue::number("1"), DBValue::text("a,b"), DBValue::null()},
        {DBValue::number("2"), DBValue::text("quote \" inside"), DBValue::text("line1\r\nline2\nline3\rend")},
        {DBValue::number("3"), DBValue::text(" spaced "), DBValue::text("ünïcødé 😀 e\u0301")},
        {DBValue::number("4"), DBValue::text(""), DBValue::boolean(true)},
        {DBValue::number("5"), DBValue::text("semi;colon|bar\ttab"), DBValue::bytes(std::string_view("\0\x10", 2))},
    };
    Rows expected;
    for (const auto &record : records) {
        std::vector<std::string> row;
        for (const auto &value : record)
            row.push_back(value.stringValue().value_or(""));
        expected.push_back(row);
    }
    for (std::string delimiter : {",", ";", "\t", "|"}) {
        for (bool mark : {true, false}) {
            auto path = scratchFile("roundtrip.csv");
            auto writer = CSVWriter::create(path.string(), delimiter, mark);
            ASSERT_TRUE(writer);
            for (const auto &record : records)
                ASSERT_TRUE(writer->writeValues(record));
            ASSERT_TRUE(writer->close());

            EXPECT_EQ(pythonRows(path, delimiter), expected) << delimiter << mark;
            auto document = CSVDocument::read(path.string(), std::nullopt, delimiter);
            ASSERT_TRUE(document);
            EXPECT_EQ(document->rows, expected) << delimiter << mark;
            auto guessed = CSVDocument::read(path.string());
            ASSERT_TRUE(guessed);
            EXPECT_EQ(guessed->delimiter, delimiter);
            EXPECT_EQ(guessed->encoding, TextEncoding::utf8);
        }
    }
}

TEST(CSVDocument, SplitsRows)
{
    struct Case {
        std::string name;
        std::string text;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
        {"lf", "a,b\nc,d\n", {{"a", "b"}, {"c", "d"}}},
        {"cr", "a,b\rc,d\r", {{"a", "b"}, {"c", "d"}}},
        {"no final line end", "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
        {"blank line", "a,b\r\n\r\nc,d\r\n", {{"a", "b"}, {""}, {"c", "d"}}},
        {"doubled quote", "\"x\"\"y\",z\n", {{"x\"y", "z"}}},
        {"quoted delimiter and line ends", "\"a,b\r\nc\nd\",e\n", {{"a,b\r\nc\nd", "e"}}},
        {"quote inside unquoted field", "ab\"cd,e\n", {{"ab\"cd", "e"}}},
        {"text after closing quote", "\"ab\"cd,e\n", {{"abcd", "e"}}},
        {"unclosed quote", "a,\"rest\nof,file\n", {{"a", "rest\nof,file\n"}}},
        {"ragged", "1,2,3\n1,2,3,4\n1,2\n", {{"1", "2", "3"}, {"1", "2", "3", "4"}, {"1", "2"}}},
        {"empty fields", ",,\n", {{"", "", ""}}},
        {"empty", "", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CSVDocument::parse(c.text, ","), c.rows) << c.name;
}

TEST(CSVDocument, GuessesTheDelimiter)
{
    struct Case {
        std::string name;
        std::string text;
        std::string delimiter;
    };
    std::string twentyCommas;
    for (int i = 0; i < 20; ++i)
        twentyCommas += "a,b\n";
    const std::vector<Case> cases = {
        {"semicolons", "a;b;c\n1;2;3\n", ";"},
        {"one column", "a\nb\nc\n", ","},
        {"more semicolons win", "a,b,c;d;e;f\n1,2,3;4;5;6\n", ";"},
        {"tie keeps the comma", "a,b;c\n1,2;3\n", ","},
        {"tabs", "a\tb\n1\t2\n", "\t"},
        {"bars", "a|b|c\n1|2|3\n", "|"},
        {"blank lines do not count", "a;b\n\n\n1;2\n\n3;4\n", ";"},
        {"empty", "", ","},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CSVDocument::guessDelimiter(c.text), c.delimiter) << c.name;
    // Rows after the twentieth do not count: 20 comma rows, then 30 semicolon rows of 3 fields.
    std::string late = twentyCommas;
    for (int i = 0; i < 30; ++i)
        late += "x;y;z\n";
    EXPECT_EQ(CSVDocument::guessDelimiter(late), ",");
}

TEST(CSVDocument, DecodesEncodings)
{
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<TextEncoding> chosen;
        TextEncoding encoding;
        Rows rows;
    };
    const std::vector<Case> cases = {
        {"utf-8 with mark",
         "\xEF\xBB\xBF"
         "é,b\r\n",
         std::nullopt,
         TextEncoding::utf8,
         {{"é", "b"}}},
        {"utf-8", "é,b\r\n", std::nullopt, TextEncoding::utf8, {{"é", "b"}}},
        {"utf-16le",
         std::string("\xFF\xFE"
                     "a\0,\0\xE9\0\n\0",
                     10),
         std::nullopt,
         TextEncoding::utf16LittleEndian,
         {{"a", "é"}}},
        {"utf-16be",
         std::string("\xFE\xFF\0a\0,\xD8\x3D\xDE\x00\0\n", 12),
         std::nullopt,
         TextEncoding::utf16BigEndian,
         {{"a", "😀"}}},
        {"windows-1252", "\x80,\x93x\x94\n", std::nullopt, TextEncoding::windows1252, {{"€", "“x”"}}},
        {"iso 8859-1", "\x81,\xE9\n", std::nullopt, TextEncoding::isoLatin1, {{"\u0081", "é"}}},
        {"chosen windows-1252", "\xE9,b\n", TextEncoding::windows1252, TextEncoding::windows1252, {{"é", "b"}}},
        {"chosen utf-8 drops the mark",
         "\xEF\xBB\xBF"
         "a,b\n",
         TextEncoding::utf8,
         TextEncoding::utf8,
         {{"a", "b"}}},
        {"empty", "", std::nullopt, TextEncoding::utf8, {}},
    };
    for (const auto &c : cases) {
        auto document = CSVDocument::fromBytes(c.bytes, c.chosen, std::string(","));
        ASSERT_TRUE(document) << c.name;
        EXPECT_EQ(document->encoding, c.encoding) << c.name;
        EXPECT_EQ(document->rows, c.rows) << c.name;
    }
    auto invalid = CSVDocument::fromBytes("\xE9\xFF,b\n", TextEncoding::utf8);
    ASSERT_FALSE(invalid);
    EXPECT_EQ(errorMessage(invalid.error()), "Il file non è un testo leggibile in una codifica nota.");

    // Real files through read(): a UTF-16 file written by Python, and a file that is missing.
    auto path = scratchFile("utf16.csv");
    runCommand("python3 -c \"open('" + path.string() +
               "','w',encoding='utf-16',newline='').write('k;v\\r\\nà;😀\\r\\n')\"");
    auto document = CSVDocument::read(path.string());
    ASSERT_TRUE(document);
    EXPECT_EQ(document->delimiter, ";");
    EXPECT_EQ(document->rows, (Rows{{"k", "v"}, {"à", "😀"}}));
    EXPECT_FALSE(CSVDocument::read((path.parent_path() / "missing.csv").string()));
}
