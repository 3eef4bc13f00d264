// CSVDocument: a CSV file read whole into rows of texts, with its text encoding found from its
// byte-order mark or by trying UTF-8, Windows-1252 and ISO 8859-1, and its delimiter guessed
// when the caller gives none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/base/result.h"
#include "export/csv/text_decoder.h"

namespace pelmar {

// The bytes are not text in any encoding tried.
struct CSVError {
    ErrorText text() const { return {"Il file non è un testo leggibile in una codifica nota.", {}, {}}; }
    bool operator==(const CSVError &) const = default;
};

struct CSVDocument {
    TextEncoding encoding = TextEncoding::utf8;
    std::string delimiter = ",";
    std::vector<std::vector<std::string>> rows;

    // Reads the file; a read failure is a file error, undecodable bytes a CSVError.
    static Result<CSVDocument> read(const std::string &path, std::optional<TextEncoding> encoding = std::nullopt,
                                    std::optional<std::string> delimiter = std::nullopt);
    static Result<CSVDocument> fromBytes(std::string_view bytes, std::optional<TextEncoding> encoding = std::nullopt,
                                         std::optional<std::string> delimiter = std::nullopt);
    // Text already decoded (UTF-8).
    static CSVDocument fromText(std::string_view text, std::optional<std::string> delimiter = std::nullopt);

    // The decoded text (UTF-8) and the encoding used; absent when the bytes are unreadable.
    struct Decoded {
        std::string text;
        TextEncoding encoding;
    };
    static std::optional<Decoded> decode(std::string_view bytes, std::optional<TextEncoding> preferred);
    // The encodings tried, in order, for bytes that begin with `start` (their first three): the
    // one a byte-order mark names, then UTF-8, Windows-1252 and ISO 8859-1.
    static std::vector<TextEncoding> encodingsToTry(std::string_view start);
    static std::vector<std::vector<std::string>> parse(std::string_view text, std::string_view delimiter);
    static std::string guessDelimiter(std::string_view text);
};

} // namespace pelmar
