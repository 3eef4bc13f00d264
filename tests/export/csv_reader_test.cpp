// The piecewise CSV reader against the whole-file reader: the same records, encoding and
// delimiter at every piece size (cuts inside quotes, line ends, characters and marks), a large
// file read while holding about one piece, and bytes that stop being text half way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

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

namespace {

// A random CSV text with its records' fields and first lines: quoted fields holding delimiters,
// quotes and every kind of line end; records ended by LF, CR LF or CR; blank lines between.
struct GeneratedCSV {
    std::string text;
    std::vector<std::vector<std::string>> records;
    std::vector<std::int64_t> lines;
};

GeneratedCSV generatedCSV(std::mt19937 &random, std::size_t recordCount)
{
    const auto pick = [&](std::size_t n) { return std::size_t(random() % n); };
    static const char *const pieces[] = {"a", "é", ",", "\"", "\n", "\r\n", "\r", " ", "x y"};
    static const char *const ends[] = {"\n", "\r\n", "\r"};
    GeneratedCSV made;
    std::int64_t line = 1;
    const auto countLines = [&](const std::string &text) {
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n' || (text[i] == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')))
                ++line;
    };
    for (std::size_t r = 0; r < recordCount; ++r) {
        if (r > 0 && pick(5) == 0) {
            made.text += "\r\n"; // a blank line, skipped by the check, whatever end came before
            ++line;
        }
        std::vector<std::string> fields;
        made.lines.push_back(line);
        const std::size_t width = 1 + pick(4);
        for (std::size_t f = 0; f < width; ++f) {
            std::string value;
            for (std::size_t n = pick(4); n > 0; --n)
                value += pieces[pick(std::size(pieces))];
            if (width == 1 && value.empty())
                value = "a"; // a lone empty field is a blank line
            if (f > 0)
                made.text += ",";
            std::string written = "\"";
            for (char c : value)
                written += c == '"' ? std::string("\"\"") : std::string(1, c);
            written += "\"";
            countLines(value);
            made.text += written;
            fields.push_back(value);
        }
        made.records.push_back(std::move(fields));
        const std::string end = ends[pick(std::size(ends))];
        made.text += end;
        ++line;
    }
    return made;
}

} // namespace

// Each record knows the line it starts on at every piece size, line ends inside quotes counted
// as the file's own, so that an import names the line an editor shows.
TEST(CSVReader, RecordsKnowTheLineTheyStartOn)
{
    pelmar::test::TemporaryFolder folder;
    std::mt19937 random(122);
    for (int round = 0; round < 30; ++round) {
        const GeneratedCSV made = generatedCSV(random, 12);
        const std::string path = written(folder, "lines.csv", made.text);
        for (std::size_t piece : {1, 2, 5, 4096}) {
            auto reader = CSVReader::open(path, TextEncoding::utf8, std::string(","), piece);
            ASSERT_TRUE(reader);
            std::vector<std::int64_t> lines;
            Rows rows;
            for (;;) {
                auto record = reader->next();
                ASSERT_TRUE(record);
                if (!*record)
                    break;
                EXPECT_FALSE((*record)->unclosedQuote());
                if (isBlankRecord(**record))
                    continue;
                lines.push_back((*record)->line);
                rows.push_back(**record);
            }
            EXPECT_EQ(rows, made.records) << "round " << round << ", pieces of " << piece << ":\n" << made.text;
            EXPECT_EQ(lines, made.lines) << "round " << round << ", pieces of " << piece << ":\n" << made.text;
        }
    }
}

// What an import refuses, found while the summary reads the file: an open quote at the end, a
// short row, a long row; the first one counts, named by its line.
TEST(CSVReader, SummaryNamesTheFirstRecordAnImportRefuses)
{
    pelmar::test::TemporaryFolder folder;
    std::string thousand = "id,v\n";
    for (int i = 1; i <= 1000; ++i)
        thousand += std::to_string(i) + ",v" + std::to_string(i) + "\n";
    const auto replaced = [&](int row, const std::string &with) {
        std::string text = thousand;
        const std::string from = "\n" + std::to_string(row) + ",v" + std::to_string(row) + "\n";
        text.replace(text.find(from) + 1, from.size() - 2, with);
        return text;
    };
    const struct {
        std::string name;
        std::string text;
        std::string problem; // empty: none
    } cases[] = {
        {"well formed", thousand, ""},
        {"blank lines and a quoted line end", "id,v\n\n1,\"a\nb\"\n\n2,c\n", ""},
        {"an open quote on line 21", replaced(20, "20,\"abc,20"),
         "Riga 21 del file: le virgolette aperte qui non si chiudono prima della fine del file."},
        {"a short row", replaced(500, "500"), "Riga 501 del file: 1 campo, mentre l'intestazione (riga 1) ne ha 2."},
        {"a long row", replaced(999, "999,a,b"),
         "Riga 1000 del file: 3 campi, mentre l'intestazione (riga 1) ne ha 2."},
        {"an open quote on the last line", thousand + "1001,\"x",
         "Riga 1002 del file: le virgolette aperte qui non si chiudono prima della fine del file."},
        {"a short row after a quoted line end", "id,v\n1,\"a\r\nb\"\n2\n",
         "Riga 4 del file: 1 campo, mentre l'intestazione (riga 1) ne ha 2."},
        {"a long row before an open quote", "id,v\n1,2,3\n\"x\n",
         "Riga 2 del file: 3 campi, mentre l'intestazione (riga 1) ne ha 2."},
    };
    for (const auto &c : cases) {
        const std::string path = written(folder, "shape.csv", c.text);
        for (std::size_t piece : {3, 4096}) {
            auto summary = CSVFileSummary::read(path, TextEncoding::utf8, std::string(","), 2, piece);
            ASSERT_TRUE(summary) << c.name;
            EXPECT_EQ(summary->problem ? summary->problem->text(true) : std::string(), c.problem) << c.name;
        }
    }
}
