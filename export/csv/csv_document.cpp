// The CSV reader: decoding, splitting into rows, and the delimiter guess.
#include "export/csv/csv_document.h"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "core/base/unicode.h"
#include "export/csv/csv_parser.h"
#include "export/csv/text_decoder.h"

namespace pelmar {

namespace {

// Turns a file's bytes into rows held in memory. The bytes are decoded first, then the delimiter
// is settled, and only then is the text split, since the guess works on decoded text. The
// piecewise reader shares the encoding order and the delimiter guess, so a change to either
// reaches both.
std::optional<std::string> decodeAll(std::string_view bytes, TextEncoding encoding)
{
    return TextDecoder(encoding).decode(bytes, true);
}

constexpr std::string_view utf8Mark = "\xEF\xBB\xBF";

} // namespace

std::optional<CSVDocument::Decoded> CSVDocument::decode(std::string_view bytes, std::optional<TextEncoding> preferred)
{
    // A caller's encoding is final: if the bytes do not decode in it, no other is tried.
    if (preferred) {
        auto text = decodeAll(bytes, *preferred);
        if (!text)
            return std::nullopt;
        return Decoded{std::move(*text), *preferred};
    }
    // The longest mark has three bytes; a shorter input simply gives a shorter start, and an empty
    // one matches no mark.
    for (TextEncoding encoding : encodingsToTry(bytes.substr(0, 3))) {
        if (auto text = decodeAll(bytes, encoding))
            return Decoded{std::move(*text), encoding};
    }
    return std::nullopt;
}

std::vector<TextEncoding> CSVDocument::encodingsToTry(std::string_view start)
{
    std::vector<TextEncoding> order;
    if (start.starts_with(utf8Mark))
        order.push_back(TextEncoding::utf8);
    if (start.starts_with("\xFF\xFE"))
        order.push_back(TextEncoding::utf16LittleEndian);
    if (start.starts_with("\xFE\xFF"))
        order.push_back(TextEncoding::utf16BigEndian);
    // ISO 8859-1 gives every byte a character, so it has to come last or the encodings after it
    // would never be reached. The search keeps a marked encoding from being listed twice: a UTF-8
    // mark gives UTF-8, Windows-1252, ISO 8859-1.
    for (TextEncoding encoding : {TextEncoding::utf8, TextEncoding::windows1252, TextEncoding::isoLatin1})
        if (std::find(order.begin(), order.end(), encoding) == order.end())
            order.push_back(encoding);
    return order;
}

std::vector<std::vector<std::string>> CSVDocument::parse(std::string_view text, std::string_view delimiter)
{
    std::vector<CSVRecord> records;
    // With last set, a final record that has no line end is still delivered.
    CSVParser(std::string(delimiter)).feed(text, true, records);
    // The rows of a document are texts alone; the import reads the file itself, quoting and all.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(records.size());
    for (CSVRecord &record : records)
        rows.push_back(std::move(static_cast<std::vector<std::string> &>(record)));
    return rows;
}

std::string CSVDocument::guessDelimiter(std::string_view text)
{
    // The first 65,536 characters; the cut moves back to the start of a grapheme cluster.
    std::string_view sample = text;
    if (auto end = graphemePrefixEnd(text, 65536))
        sample = text.substr(0, *end);
    std::string best = ",";
    long bestScore = -1;
    for (std::string_view candidate : {",", ";", "\t", "|"}) {
        auto rows = parse(sample, candidate);
        std::vector<std::size_t> counts;
        for (std::size_t r = 0; r < rows.size() && r < 20; ++r) {
            if (rows[r].size() == 1 && rows[r][0].empty())
                continue;
            counts.push_back(rows[r].size());
        }
        // The first counted row must have at least two fields, or this candidate does not split
        // the text at all.
        if (counts.empty() || counts.front() < 2)
            continue;
        long matching = 0;
        for (auto count : counts)
            matching += count == counts.front() ? 1 : 0;
        // Agreement with the first counted row weighs more than width: 20 rows of 3 fields score
        // 2003, while 19 matching rows of 5 score 1905.
        long score = 100 * matching + long(counts.front());
        // The comparison is strict, so on a tie the candidate listed earlier stays. If none
        // qualifies, the comma does.
        if (score > bestScore) {
            bestScore = score;
            best = std::string(candidate);
        }
    }
    return best;
}

CSVDocument CSVDocument::fromText(std::string_view text, std::optional<std::string> delimiter)
{
    CSVDocument document;
    document.delimiter = delimiter ? *delimiter : guessDelimiter(text);
    document.rows = parse(text, document.delimiter);
    return document;
}

Result<CSVDocument> CSVDocument::fromBytes(std::string_view bytes, std::optional<TextEncoding> encoding,
                                           std::optional<std::string> delimiter)
{
    auto decoded = decode(bytes, encoding);
    if (!decoded)
        return unexpected(Error(CSVError{}.text()));
    // The encoding is filled in afterwards because fromText sees only decoded text and leaves the
    // default.
    CSVDocument document = fromText(decoded->text, std::move(delimiter));
    document.encoding = decoded->encoding;
    return document;
}

Result<CSVDocument> CSVDocument::read(const std::string &path, std::optional<TextEncoding> encoding,
                                      std::optional<std::string> delimiter)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return unexpected(Error("Impossibile leggere il file " + path + ".", systemErrorText(errno)));
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad())
        return unexpected(Error("Impossibile leggere il file " + path + ".", systemErrorText(errno)));
    return fromBytes(bytes, encoding, std::move(delimiter));
}

} // namespace pelmar
