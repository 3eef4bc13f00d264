// The fast reading of the duckdb program's usual answer: a top-level array of flat objects whose
// members are plain values, read with the streaming readers' JSON scanning steps instead of the
// general parser.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/base/unicode.h"
#include "drivers/remote/json_scan.h"

namespace pelmar {

// Reads `text` and sends `reader` each event as the general JSON parser would send it (its SAX
// calls, a number as number_float with its lexeme). False, leaving the reader to be dropped, at
// anything else: a nested value, a string that is not strict UTF-8 or whose escapes the general
// parser refuses (a lone surrogate), a number the general parser writes otherwise ("-0"), or text
// that is not JSON (the general parser then says where).
template <class Reader> bool readFlatRows(std::string_view text, Reader &reader)
{
    using json_scan::Scan;
    using json_scan::skipSpace;
    std::size_t at = 0;
    std::string word;
    const auto next = [&](char expected) {
        at = skipSpace(text, at);
        if (at >= text.size() || text[at] != expected)
            return false;
        ++at;
        return true;
    };
    // A string, its opening quote already read, into `word`.
    const auto string = [&] {
        std::size_t end = 0;
        bool plain = true, high = false;
        if (json_scan::scanString(text, at, end, plain, high) != Scan::complete)
            return false;
        const std::string_view raw = text.substr(at, end - 1 - at);
        at = end;
        // Escapes are ASCII: the raw bytes are valid UTF-8 exactly when the decoded ones are.
        if (high && !isValidUTF8(raw))
            return false;
        if (plain) {
            word.assign(raw);
            return true;
        }
        word.clear();
        return json_scan::decodeString(raw, word, json_scan::LoneSurrogate::refused);
    };
    // Written as it came; the text always has a byte after a number that is followed by more.
    const auto number = [&] {
        std::size_t end = 0;
        if (json_scan::scanNumber(text, at, end) != Scan::complete)
            return false;
        word.assign(text.substr(at, end - at));
        at = end;
        // The general parser reads "-0" as the integer 0.
        return word != "-0" && reader.number_float(0.0, word);
    };
    const auto literal = [&](std::string_view name) {
        if (text.substr(at, name.size()) != name)
            return false;
        at += name.size();
        return true;
    };
    const auto value = [&] {
        at = skipSpace(text, at);
        if (at >= text.size())
            return false;
        switch (text[at]) {
        case '"': ++at; return string() && reader.string(word);
        case 't': return literal("true") && reader.boolean(true);
        case 'f': return literal("false") && reader.boolean(false);
        case 'n': return literal("null") && reader.null();
        default: return number();
        }
    };
    constexpr std::size_t unknownSize = std::size_t(-1);
    if (!next('[') || !reader.start_array(unknownSize))
        return false;
    if (!next(']')) {
        do {
            if (!next('{') || !reader.start_object(unknownSize))
                return false;
            if (!next('}')) {
                do {
                    if (!next('"') || !string() || !reader.key(word) || !next(':') || !value())
                        return false;
                } while (next(','));
                if (!next('}'))
                    return false;
            }
            if (!reader.end_object())
                return false;
        } while (next(','));
        if (!next(']'))
            return false;
    }
    return reader.end_array() && skipSpace(text, at) == text.size();
}

} // namespace pelmar
