// ProcessOutput texts, ProcessError's description, lossless-or-repaired UTF-8 decoding.
#include "core/process/process_output.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace pelmar {

namespace {

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 and the length of the maximal ill-formed
// subpart in `badLength` (Unicode's "substitution of maximal subparts").
std::size_t sequenceLength(std::string_view s, std::size_t i, std::size_t &badLength)
{
    // The bytes are read as unsigned, since a plain char may be negative from 0x80 on and fail
    // every range test below.
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = byte(i);
    // At least one byte is bad whenever 0 is returned, so the loop in repairUtf8 always advances.
    badLength = 1;
    if (lead < 0x80)
        return 1;
    std::size_t need = 0;
    // The bounds of the second byte alone. They are narrowed for four leads: E0 and F0 would
    // otherwise allow overlong forms, ED the surrogates and F4 values above U+10FFFF. ED A0, for
    // example, fails at A0 because high is 9F.
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0)
            low = 0xA0;
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            low = 0x90;
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        // A sequence cut off by the end of the text is ill-formed too; the bytes accepted so far
        // count as one bad part.
        if (i + k >= s.size())
            return 0;
        const unsigned char c = byte(i + k);
        const unsigned char lo = k == 1 ? low : 0x80;
        const unsigned char hi = k == 1 ? high : 0xBF;
        if (c < lo || c > hi)
            return 0;
        // E2 82 41 shows the count: 82 is accepted and makes it 2, then 41 is refused. The caller
        // writes one U+FFFD for two bytes and goes on at 41, which is kept.
        badLength = k + 1;
    }
    return need + 1;
}

// Decodes one code point of well-formed UTF-8 at `i`.
char32_t codePointAt(std::string_view s, std::size_t i, std::size_t &length)
{
    // No bounds or continuation bytes are checked here, so text must have passed repairUtf8 or be
    // known to be well-formed. C2 A0 gives (2 << 6) | 0x20 = 0xA0, the no-break space.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char lead = b(i);
    if (lead < 0x80) {
        length = 1;
        return lead;
    }
    if (lead < 0xE0) {
        length = 2;
        return (char32_t(lead & 0x1F) << 6) | (b(i + 1) & 0x3F);
    }
    if (lead < 0xF0) {
        length = 3;
        return (char32_t(lead & 0x0F) << 12) | (char32_t(b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    }
    length = 4;
    return (char32_t(lead & 0x07) << 18) | (char32_t(b(i + 1) & 0x3F) << 12) | (char32_t(b(i + 2) & 0x3F) << 6) |
           (b(i + 3) & 0x3F);
}

bool isUnicodeWhitespace(char32_t c)
{
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::string repairUtf8(std::string_view bytes)
{
    std::string out;
    // Only a first guess: a single bad byte becomes three, so the result can outgrow the input.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t bad = 0;
        const std::size_t length = sequenceLength(bytes, i, bad);
        if (length == 0) {
            out += replacementCharacter;
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, length));
        i += length;
    }
    return out;
}

std::string trimUnicodeWhitespace(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 1;
        const char32_t c = codePointAt(text, begin, length);
        if (!isUnicodeWhitespace(c))
            break;
        begin += length;
    }
    // The end is found going forward, because codePointAt can only start at a lead byte. `end`
    // moves past each character that is not white space: for " a b " begin is 1, end becomes 2 and
    // then 4, and "a b" is left. Text of white space alone leaves begin and end at its size, which
    // gives an empty string.
    std::size_t end = begin;
    std::size_t i = begin;
    while (i < text.size()) {
        std::size_t length = 1;
        const char32_t c = codePointAt(text, i, length);
        i += length;
        if (!isUnicodeWhitespace(c))
            end = i;
    }
    return std::string(text.substr(begin, end - begin));
}

std::string ProcessOutput::text() const
{
    return repairUtf8(stdoutBytes);
}

std::string ProcessOutput::errorText() const
{
    return repairUtf8(stderrBytes);
}

std::string ProcessOutput::message() const
{
    // Repair comes before trimming, which decodes without checks.
    std::string trimmed = trimUnicodeWhitespace(errorText());
    if (!trimmed.empty())
        return trimmed;
    return trimUnicodeWhitespace(text());
}

std::string ProcessError::description() const
{
    const std::size_t slash = executable.rfind('/');
    const std::string name = slash == std::string::npos ? executable : executable.substr(slash + 1);
    if (launchError != 0) {
        std::string reason = launchError == ENOENT   ? "il programma non esiste"
                             : launchError == EACCES ? "permesso negato"
                                                     : fmt::format("errore {}", launchError);
        return fmt::format("Impossibile avviare {}: {}.", name, reason);
    }
    // Tested before the message and the signal, since a child stopped by the timeout usually ends
    // by a signal and would otherwise be reported as merely killed.
    if (output.timedOut)
        return fmt::format("{} non ha risposto in tempo: l'operazione è stata interrotta.", name);
    std::string text = output.message();
    // The text is longer than the limit, so text[cut] exists. If a two-byte character occupies
    // bytes 1999 and 2000, the cut moves from 2000 back to 1999 and the whole character is left
    // out.
    if (text.size() > messageLimit) {
        // A flood of output is quoted by its head, cut where a character begins.
        std::size_t cut = messageLimit;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
            --cut;
        text = trimUnicodeWhitespace(std::string_view(text).substr(0, cut)) + "…";
    }
    // A child ended by a signal says so first: what it wrote before may read as a plain error.
    // A number that names no signal is told as a code.
    if (const char *abbreviation = output.wasSignalled ? sigabbrev_np(output.status) : nullptr) {
        const std::string ended =
            fmt::format("{} è stato fermato dal segnale {} (SIG{}).", name, output.status, abbreviation);
        return text.empty() ? ended : ended + "\n" + text;
    }
    if (!text.empty())
        return text;
    // Reached when the child wrote nothing; a signal number without an abbreviation ends here as
    // well.
    return fmt::format("{} è terminato con codice {}.", name, output.status);
}

} // namespace pelmar
