// The piecewise CSV reader: the encoding found over the whole file, the delimiter guessed from
// the text's start, then pieces decoded and split as they are read.
#include "export/csv/csv_reader.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <fstream>

#include "core/base/unicode.h"
#include "export/csv/csv_document.h"

namespace pelmar {

// Reads a CSV file in pieces and hands out its records one at a time, without keeping the whole
// file. Opening settles the encoding, if need be in a separate pass over the file, and then the
// delimiter, from the start of the text. After that each request takes a finished record from a
// queue, and further pieces are decoded and split when the queue is empty. The summary drives such
// a reader to the end, counting records and checking their shape on the way.
bool isBlankRecord(const CSVRecord &record)
{
    return record.size() == 1 && record[0].empty();
}

std::string CSVShapeProblem::text(bool firstIsHeader) const
{
    const std::string where = "Riga " + std::to_string(line) + " del file: ";
    // Comes before the counts, because a quote left open takes the rest of the file into its field
    // and the number of fields then says little.
    if (unclosedQuote)
        return where + "le virgolette aperte qui non si chiudono prima della fine del file.";
    const auto count = [](std::size_t n) { return std::to_string(n) + (n == 1 ? " campo" : " campi"); };
    return where + count(fields) + ", mentre " +
           (firstIsHeader ? std::string("l'intestazione") : std::string("la prima riga")) + " (riga " +
           std::to_string(expectedLine) + ") ne ha " + std::to_string(expected) + ".";
}

// Keeps the expected count between calls, so one object serves one file and gets the records in
// file order.
std::optional<CSVShapeProblem> CSVShapeCheck::check(const CSVRecord &record)
{
    // Tested before blankness: a lone opening quote at the end of the file gives one empty field
    // and would pass for a blank line.
    if (record.unclosedQuote())
        return CSVShapeProblem{record.unclosedQuoteLine, true, record.size(), m_expected.value_or(0), m_expectedLine};
    if (isBlankRecord(record))
        return std::nullopt;
    // The first record that is not blank sets the count for the rest.
    if (!m_expected) {
        m_expected = record.size();
        m_expectedLine = record.line;
        return std::nullopt;
    }
    if (record.size() == *m_expected)
        return std::nullopt;
    return CSVShapeProblem{record.line, false, record.size(), *m_expected, m_expectedLine};
}

namespace {

// The characters the delimiter guess reads.
constexpr std::size_t guessedCharacters = 65536;

// Takes the reason from errno, so it has to be called before anything else changes it.
Error unreadable(const std::string &path)
{
    return Error("Impossibile leggere il file " + path + ".", systemErrorText(errno));
}

// Up to `size` bytes of `file` into `piece`; false on a read failure.
bool readPiece(std::ifstream &file, std::string &piece, std::size_t size)
{
    piece.resize(size);
    file.read(piece.data(), std::streamsize(size));
    // The last piece may be short or empty: an 8-byte file read by 4 gives 4, 4 and 0 bytes, and
    // only the third read meets the end.
    piece.resize(std::size_t(file.gcount()));
    // Reaching the end sets eofbit and failbit but not badbit, so a short read counts as success.
    return !file.bad();
}

Error stopped()
{
    return Error(csvReadStoppedText);
}

// The first encoding, in CSVDocument's order, in which every byte of the file is text: the
// candidates decode the file side by side, one piece at a time. `bytesRead` counts its pieces.
Result<TextEncoding> findEncoding(const std::string &path, std::size_t pieceSize, const CSVReadProgress &progress,
                                  std::uint64_t &bytesRead)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return unexpected(unreadable(path));
    std::string piece;
    const auto nextPiece = [&]() -> Result<void> {
        if (!readPiece(file, piece, pieceSize))
            return unexpected(unreadable(path));
        bytesRead += piece.size();
        if (progress && !progress(bytesRead))
            return unexpected(stopped());
        return {};
    };
    // The first piece is read before the candidates are made, because its opening bytes decide
    // their order.
    if (auto read = nextPiece(); !read)
        return unexpected(std::move(read).error());
    std::vector<TextDecoder> candidates;
    for (TextEncoding encoding : CSVDocument::encodingsToTry(std::string_view(piece).substr(0, 3)))
        candidates.emplace_back(encoding);
    // False for ISO 8859-1, which means that it needs no decoding, not that it has dropped out.
    const auto alive = [](const TextDecoder &candidate) { return candidate.encoding() != TextEncoding::isoLatin1; };
    for (;;) {
        const bool last = file.eof();
        // ISO 8859-1 gives every byte a character: it needs no reading.
        std::erase_if(candidates,
                      [&](TextDecoder &candidate) { return alive(candidate) && !candidate.decode(piece, last); });
        // The front candidate is the earliest that has decoded everything so far. Once ISO 8859-1
        // is in front, the rest of the file cannot change the answer and is not read.
        if (last || candidates.empty() || !alive(candidates.front()))
            break;
        if (auto read = nextPiece(); !read)
            return unexpected(std::move(read).error());
    }
    if (candidates.empty())
        return unexpected(Error(CSVError{}.text()));
    return candidates.front().encoding();
}

} // namespace

// Holds the path from bytes to records: decodedPiece reads and decodes, split parses the text and
// queues what it completes.
struct CSVReader::State {
    // Stays ahead of file: members are built in declaration order, and file is opened from this
    // member.
    std::string path;
    std::ifstream file;
    std::size_t pieceSize;
    TextDecoder decoder;
    CSVParser parser;
    // Stays after parser, which copies the constructor's argument before it is moved in here.
    std::string delimiter;
    std::string piece;
    std::deque<CSVRecord> ready;
    std::vector<CSVRecord> completed;
    std::uint64_t bytesRead = 0;
    // The bytes of the pass that found the encoding, for the progress.
    std::uint64_t bytesBefore = 0;
    CSVReadProgress progress;
    std::size_t peakHeld = 0;
    // Set when a read meets the end of the file; the decoder and the parser then get it as their
    // sign that nothing follows.
    bool ended = false;

    // A piece size of zero is raised to 1, since empty reads would never reach the end of the
    // file.
    State(std::string path, std::size_t pieceSize, TextEncoding encoding, std::string delimiter)
        : path(std::move(path)), file(this->path, std::ios::binary), pieceSize(std::max<std::size_t>(pieceSize, 1)),
          decoder(encoding), parser(delimiter), delimiter(std::move(delimiter))
    {
    }

    // The next piece decoded; absent at the end of the file.
    Result<std::optional<std::string>> decodedPiece()
    {
        if (ended)
            return std::optional<std::string>();
        if (!readPiece(file, piece, pieceSize))
            return unexpected(unreadable(path));
        bytesRead += piece.size();
        // The count runs on from the encoding pass: if that read all of a 1000-byte file, this
        // pass reports up to 2000.
        if (progress && !progress(bytesBefore + bytesRead))
            return unexpected(stopped());
        // Has to be set before the decoding here and the split that follows, as both pass it on.
        ended = file.eof();
        auto text = decoder.decode(piece, ended);
        if (!text)
            return unexpected(Error(CSVError{}.text()));
        return std::optional<std::string>(std::move(*text));
    }

    void split(std::string_view text)
    {
        completed.clear();
        parser.feed(text, ended, completed);
        // Counted while the raw piece, its text and the new records exist together. The queue is
        // empty whenever split is called, so no earlier record is missed.
        std::size_t held = piece.size() + text.size() + parser.pending() + decoder.pending();
        for (CSVRecord &record : completed) {
            for (const std::string &field : record)
                held += field.size();
            ready.push_back(std::move(record));
        }
        peakHeld = std::max(peakHeld, held);
    }
};

CSVReader::CSVReader(std::unique_ptr<State> state) : m_state(std::move(state)) {}
CSVReader::CSVReader(CSVReader &&) noexcept = default;
CSVReader &CSVReader::operator=(CSVReader &&) noexcept = default;
// Defaulted below the definition of State, because destroying the unique_ptr needs the complete
// type.
CSVReader::~CSVReader() = default;

Result<CSVReader> CSVReader::open(const std::string &path, std::optional<TextEncoding> encoding,
                                  std::optional<std::string> delimiter, std::size_t pieceSize, CSVReadProgress progress)
{
    std::uint64_t bytesBefore = 0;
    if (!encoding) {
        // At least 3 bytes, so that the first piece can hold a whole byte-order mark.
        auto found = findEncoding(path, std::max<std::size_t>(pieceSize, 3), progress, bytesBefore);
        if (!found)
            return unexpected(std::move(found).error());
        encoding = *found;
    }
    const auto opened = [&](std::string splitBy) -> Result<std::unique_ptr<State>> {
        auto state = std::make_unique<State>(path, pieceSize, *encoding, std::move(splitBy));
        if (!state->file)
            return unexpected(unreadable(path));
        state->bytesBefore = bytesBefore;
        // Moved out of the parameter, so this lambda may run only once per open; each of the two
        // ways below calls it once.
        state->progress = std::move(progress);
        return state;
    };
    if (delimiter) {
        auto state = opened(*delimiter);
        if (!state)
            return unexpected(std::move(state).error());
        return CSVReader(std::move(state).value());
    }
    // The text's start is read once to guess the delimiter, then split as the first piece.
    auto made = opened(",");
    if (!made)
        return unexpected(std::move(made).error());
    std::unique_ptr<State> state = std::move(made).value();
    std::string start;
    // A character takes at least one byte, so the size test spares the cluster search while the
    // text is certainly too short. A small file ends the loop by reaching its end.
    while (!state->ended && (start.size() < guessedCharacters || !graphemePrefixEnd(start, guessedCharacters))) {
        auto text = state->decodedPiece();
        if (!text)
            return unexpected(std::move(text).error());
        if (*text)
            start += **text;
    }
    state->delimiter = CSVDocument::guessDelimiter(start);
    // The comma given above was a placeholder. No text has been fed yet, so replacing the parser
    // loses nothing.
    state->parser = CSVParser(state->delimiter);
    state->split(start);
    return CSVReader(std::move(state));
}

TextEncoding CSVReader::encoding() const
{
    return m_state->decoder.encoding();
}

const std::string &CSVReader::delimiter() const
{
    return m_state->delimiter;
}

std::uint64_t CSVReader::bytesRead() const
{
    return m_state->bytesRead;
}

std::size_t CSVReader::peakHeld() const
{
    return m_state->peakHeld;
}

Result<std::optional<CSVRecord>> CSVReader::next()
{
    State &state = *m_state;
    // One piece may complete no record, for instance inside a long quoted field, so reading goes
    // on until one is ready or the file ends.
    while (state.ready.empty()) {
        // Looked at only with the queue empty, so records from the last piece are still handed
        // out.
        if (state.ended)
            return std::optional<CSVRecord>();
        auto text = state.decodedPiece();
        if (!text)
            return unexpected(std::move(text).error());
        state.split(**text);
    }
    CSVRecord record = std::move(state.ready.front());
    state.ready.pop_front();
    return std::optional<CSVRecord>(std::move(record));
}

Result<CSVFileSummary> CSVFileSummary::read(const std::string &path, std::optional<TextEncoding> encoding,
                                            std::optional<std::string> delimiter, std::size_t headCount,
                                            std::size_t pieceSize, CSVReadProgress progress)
{
    auto reader = CSVReader::open(path, encoding, std::move(delimiter), pieceSize, std::move(progress));
    if (!reader)
        return unexpected(std::move(reader).error());
    CSVFileSummary summary;
    summary.encoding = reader->encoding();
    summary.delimiter = reader->delimiter();
    CSVShapeCheck shape;
    for (;;) {
        auto record = reader->next();
        if (!record)
            return unexpected(std::move(record).error());
        if (!*record)
            return summary;
        // Only the first problem is kept; after it the shape is no longer checked, but the
        // counting goes on.
        if (!summary.problem)
            summary.problem = shape.check(**record);
        // Worked out before the record may be moved into head below.
        const bool blank = isBlankRecord(**record);
        if (summary.recordCount == 0)
            summary.firstIsBlank = blank;
        summary.blankRecords += blank ? 1 : 0;
        ++summary.recordCount;
        if (summary.head.size() < headCount)
            summary.head.push_back(std::move(**record));
    }
}

} // namespace pelmar
