// CSVReader: a CSV file read in pieces and handed out one record at a time, with CSVDocument's
// decoding and splitting; it holds one piece, the text of the record being read and the records
// that piece completed, never the file. CSVFileSummary: what a screen shows of a file before it
// is imported (its first records and how many there are), read the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/result.h"
#include "export/csv/csv_parser.h"
#include "export/csv/text_decoder.h"

namespace pelmar {

// A record of one empty field: a blank line, which imports skip.
bool isBlankRecord(const CSVRecord &record);

// A record an import cannot take as it stands: a quote left open at the end of the file, or a
// field count other than the first record's (the header, or the first row of values).
struct CSVShapeProblem {
    std::int64_t line = 0; // where the record, or the open quote, starts
    bool unclosedQuote = false;
    std::size_t fields = 0;
    std::size_t expected = 0;
    std::int64_t expectedLine = 0;

    // "Riga 20 del file: …", the first record called the header or the first row.
    std::string text(bool firstIsHeader) const;
};

// The records of one file in order, each checked against the first non-blank one.
class CSVShapeCheck {
public:
    // The record's problem, if any; blank records are skipped, as imports skip them.
    std::optional<CSVShapeProblem> check(const CSVRecord &record);

private:
    std::optional<std::size_t> m_expected;
    std::int64_t m_expectedLine = 0;
};

// Told after every piece of the bytes read so far, over every pass through the file (finding the
// encoding, then reading); answering false stops the read, which then fails with
// `csvReadStoppedText`.
using CSVReadProgress = std::function<bool(std::uint64_t bytesRead)>;
inline constexpr const char *csvReadStoppedText = "Lettura del file interrotta.";

class CSVReader {
public:
    static constexpr std::size_t defaultPieceSize = 256 * 1024;

    // Opens `path`. Without an encoding it is found as CSVDocument finds it, by reading the file
    // through once; without a delimiter it is guessed from the text's first 65,536 characters.
    static Result<CSVReader> open(const std::string &path, std::optional<TextEncoding> encoding,
                                  std::optional<std::string> delimiter, std::size_t pieceSize = defaultPieceSize,
                                  CSVReadProgress progress = {});
    CSVReader(CSVReader &&) noexcept;
    CSVReader &operator=(CSVReader &&) noexcept;
    ~CSVReader();

    TextEncoding encoding() const;
    const std::string &delimiter() const;
    // The next record, absent after the last; a read failure is a file error, bytes that are not
    // text in the encoding a CSVError.
    Result<std::optional<CSVRecord>> next();
    // The file's bytes read so far.
    std::uint64_t bytesRead() const;
    // The most bytes held at once: the piece, the decoded text and the records waiting.
    std::size_t peakHeld() const;

private:
    struct State;
    explicit CSVReader(std::unique_ptr<State> state);
    std::unique_ptr<State> m_state;
};

struct CSVFileSummary {
    TextEncoding encoding = TextEncoding::utf8;
    std::string delimiter = ",";
    std::vector<CSVRecord> head; // the first records, up to the count asked
    std::int64_t recordCount = 0;
    std::int64_t blankRecords = 0;
    bool firstIsBlank = false;
    // The first record an import would refuse, if any.
    std::optional<CSVShapeProblem> problem;

    // The records an import would send: blank lines skipped, and the first record when it is
    // the header.
    std::int64_t dataRecords(bool firstIsHeader) const
    {
        return recordCount - blankRecords - (firstIsHeader && recordCount > 0 && !firstIsBlank ? 1 : 0);
    }

    // Reads the file through with CSVReader, keeping its first `headCount` records.
    static Result<CSVFileSummary> read(const std::string &path, std::optional<TextEncoding> encoding,
                                       std::optional<std::string> delimiter, std::size_t headCount,
                                       std::size_t pieceSize = CSVReader::defaultPieceSize,
                                       CSVReadProgress progress = {});
};

} // namespace pelmar
