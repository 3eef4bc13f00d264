// The piecewise CSV reader against the whole-file reader: the same records, encoding and
// delimiter at every piece size (cuts inside quotes, line ends, characters and marks), a large
// file read while holding about one piece, and bytes that stop being text half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "export/csv/csv_document.h"
#include "export/csv/csv_reader.h"
#include "tests/support/temporary_folder.h"

using namespace pelmar;
using Rows = std::vector<std::vector<std::string>>;

namespace {

std::string written(const pelmar::test::TemporaryFolder &folder, const std::string &name, const std::string &bytes)
{
    const std::string path = (folder.path / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Every record the reader hands out, or the text of its failure.
Result<Rows> readAll(CSVReader &reader)
{
    Rows rows;
    for (;;) {
        auto record = reader.next();
        if (!record)
            return unexpected(std::move(record).error());
        if (!*record)
            return rows;
        rows.push_back(std::move(**record));
    }
}

} // namespace

TEST(CSVReader, ReadsWhatTheWholeFileReaderReadsAtEveryPieceSize)
{
    pelmar::test::TemporaryFolder folder;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"quotes and line ends", "\"a,\"\"b\"\"\r\nc\",d\r\ne,\"\"\r\n\r\n\"x\"y,z\rlast,\"open"},
        {"semicolons, utf-8 mark and characters of every length", "\xEF\xBB\xBF"
                                                                  "é;€;😀\n1;2;3\nà;b;\xF0\x9F\x98\x80\n"},
        {"utf-16le with a surrogate pair", std::string("\xFF\xFE"
                                                       "a\0|\0=\xD8\x00\xDE\n\0b\0|\0c\0",
                                                       18)},
        {"utf-16be", std::string("\xFE\xFF\0k\0\t\0v\0\r\0\n\0\xE0\0\t\0x", 22)},
        {"windows-1252 only at the end", "id,v\n1,a\n2,b\n3,\x93x\x94\n"},
        {"iso 8859-1", "a,b\n\x81,\xE9\n"},
        {"empty", ""},
    };
    for (const auto &[name, bytes] : files) {
        const std::string path = written(folder, "f.csv", bytes);
        auto whole = CSVDocument::read(path);
        ASSERT_TRUE(whole) << name;
        for (std::size_t piece : {1, 2, 3, 4, 7, 64}) {
            SCOPED_TRACE(name + ", pieces of " + std::to_string(piece));
            auto guessing = CSVReader::open(path, std::nullopt, std::nullopt, piece);
            ASSERT_TRUE(guessing);
            EXPECT_EQ(guessing->encoding(), whole->encoding);
            EXPECT_EQ(guessing->delimiter(), whole->delimiter);
            // With the delimiter given, the text is split piece by piece from the first byte.
            auto reader = CSVReader::open(path, std::nullopt, whole->delimiter, piece);
            ASSERT_TRUE(reader);
            for (CSVReader *each : {&*guessing, &*reader}) {
                auto rows = readAll(*each);
                ASSERT_TRUE(rows) << errorMessage(rows.error());
                EXPECT_EQ(*rows, whole->rows);
                EXPECT_EQ(each->bytesRead(), bytes.size());
            }
        }
    }
}

TEST(CSVReader, HoldsAboutOnePieceOfALargeFile)
{
    pelmar::test::TemporaryFolder folder;
    std::string bytes = "id,name,note\r\n";
    for (int i = 1; i <= 20000; ++i)
        bytes += std::to_string(i) + ",\"Cliente " + std::to_string(i) + "\",\"riga\r\ncon \"\"a capo\"\"\"\r\n";
    const std::string path = written(folder, "large.csv", bytes);
    constexpr std::size_t piece = 4096;
    auto reader = CSVReader::open(path, TextEncoding::utf8, std::string(","), piece);
    ASSERT_TRUE(reader);
    auto first = reader->next();
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(**first, (std::vector<std::string>{"id", "name", "note"}));
    EXPECT_LE(reader->bytesRead(), piece) << "the first record needs only the first piece";
    auto rest = readAll(*reader);
    ASSERT_TRUE(rest);
    ASSERT_EQ(rest->size(), 20000u);
    EXPECT_EQ(rest->back(), (std::vector<std::string>{"20000", "Cliente 20000", "riga\r\ncon \"a capo\""}));
    EXPECT_EQ(reader->bytesRead(), bytes.size());
    EXPECT_LT(reader->peakHeld(), 4 * piece) << "a file of " << bytes.size() << " bytes";

    // The summary a screen shows counts every record and keeps only the first ones.
    auto summary = CSVFileSummary::read(path, std::nullopt, std::nullopt, 50, piece);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->delimiter, ",");
    EXPECT_EQ(summary->head.size(), 50u);
    EXPECT_EQ(summary->recordCount, 20001);
    EXPECT_EQ(summary->dataRecords(true), 20000);
    EXPECT_EQ(summary->dataRecords(false), 20001);
}

TEST(CSVReader, FailsWhereTheBytesStopBeingText)
{
    pelmar::test::TemporaryFolder folder;
    std::string bytes;
    for (int i = 0; i < 1000; ++i)
        bytes += std::to_string(i) + ",ok\n";
    const std::string path = written(folder, "cut.csv", bytes + "1000,caf\xE9\n1001,ok\n");
    auto reader = CSVReader::open(path, TextEncoding::utf8, std::string(","), 512);
    ASSERT_TRUE(reader);
    std::size_t read = 0;
    Result<std::optional<CSVRecord>> record = std::optional<CSVRecord>();
    while ((record = reader->next()) && *record)
        ++read;
    ASSERT_FALSE(record);
    EXPECT_EQ(errorMessage(record.error()), "Il file non è un testo leggibile in una codifica nota.");
    EXPECT_GT(read, 900u) << "the records before the bad bytes came first";
    EXPECT_LT(read, 1000u);

    // Found over the whole file, the encoding is the one that reads it all.
    auto found = CSVReader::open(path, std::nullopt, std::nullopt, 512);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->encoding(), TextEncoding::windows1252);
    EXPECT_FALSE(CSVReader::open((folder.path / "missing.csv").string(), std::nullopt, std::nullopt));
}

// The summary tells of its progress over both passes (finding the encoding, then reading), and
// stops at the first piece after it is told to, in either pass.
TEST(CSVReader, SummaryTellsItsProgressAndStopsWhenAsked)
{
    pelmar::test::TemporaryFolder folder;
    std::string bytes = "id,nome\n";
    for (int i = 1; i <= 5000; ++i)
        bytes += std::to_string(i) + ",Cliente " + std::to_string(i) + "\n";
    const std::string path = written(folder, "progress.csv", bytes);
    constexpr std::size_t piece = 4096;
    std::vector<std::uint64_t> told;
    const auto noting = [&](std::uint64_t read) {
        told.push_back(read);
        return true;
    };
    auto summary = CSVFileSummary::read(path, std::nullopt, std::nullopt, 50, piece, noting);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->recordCount, 5001);
    ASSERT_FALSE(told.empty());
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(told.back(), 2 * bytes.size()) << "the encoding's pass, then the reading";
    told.clear();
    ASSERT_TRUE(CSVFileSummary::read(path, TextEncoding::utf8, std::string(","), 50, piece, noting));
    EXPECT_EQ(told.back(), bytes.size()) << "one pass with the encoding given";

    for (const std::uint64_t stopAfter : {std::uint64_t(piece), bytes.size() + piece}) {
        SCOPED_TRACE(stopAfter);
        std::uint64_t last = 0;
        auto stopped = CSVFileSummary::read(path, std::nullopt, std::nullopt, 50, piece, [&](std::uint64_t read) {
            last = read;
            return read < stopAfter;
        });
        ASSERT_FALSE(stopped);
        EXPECT_EQ(errorMessage(stopped.error()), csvReadStoppedText);
        EXPECT_EQ(last, stopAfter) << "not a piece further";
    }
}
