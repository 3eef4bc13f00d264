// Splitting UTF-8 text at the Unicode line breaks.
#include "ssh/session/text_lines.h"

namespace pelmar {

// Collects bytes in current and moves it out at a break or at the end. CRLF counts as two breaks
// with nothing between them, which flush ignores: "a\r\n\nb" gives "a" and "b".
std::vector<std::string> nonEmptyLines(std::string_view text)
{
    std::vector<std::string> lines;
    std::string current;
    const auto flush = [&] {
        if (!current.empty())
            lines.push_back(std::move(current));
        // A moved-from string has an unspecified value, so it is emptied explicitly.
        current.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            flush();
        } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x85') {
            flush();
            ++i;
        } else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' &&
                   (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
            flush();
            i += 2;
        } else {
            current += c;
        }
    }
    flush();
    return lines;
}

} // namespace pelmar
