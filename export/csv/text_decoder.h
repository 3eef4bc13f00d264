// TextDecoder: bytes of a text file in one encoding turned into UTF-8 piece by piece; a character
// cut between two pieces waits for the next one, and the byte-order mark that opens the text is
// dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelmar {

enum class TextEncoding { utf8, utf16LittleEndian, utf16BigEndian, windows1252, isoLatin1 };

class TextDecoder {
public:
    explicit TextDecoder(TextEncoding encoding) : m_encoding(encoding) {}

    TextEncoding encoding() const { return m_encoding; }
    // The UTF-8 text of `bytes` after what came before; absent once the bytes are not text in
    // the encoding (then and after). `last`: no bytes follow, so a cut character is an error.
    std::optional<std::string> decode(std::string_view bytes, bool last);
    // The bytes kept back for the next piece (at most three).
    std::size_t pending() const { return m_carry.size(); }

private:
    TextEncoding m_encoding;
    std::string m_carry;
    bool m_failed = false;
    bool m_started = false;
};

} // namespace pelmar
