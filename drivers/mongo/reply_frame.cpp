// Wire message checks: lengths first, then each section and document inside its bounds.
#include "drivers/mongo/reply_frame.h"

#include <bson/bson.h>

#include <vector>

namespace pelmar::mongo_wire {

namespace {

// OP_MSG flag bits: the low 16 are "required" (a reader that does not know one must refuse).
constexpr std::uint32_t checksumPresent = 1u << 0;
constexpr std::uint32_t requiredBits = 0xffffu;

// The length of the C string at `at` with its terminating zero, when it ends before `end`.
std::optional<std::size_t> cStringLength(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end)
{
    for (std::size_t i = at; i < end; ++i)
        if (bytes[i] == 0)
            return i - at + 1;
    return std::nullopt;
}

// The length of a BSON string value (its int32 length, its bytes and their zero) at `at`.
std::optional<std::size_t> stringValueLength(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t end)
{
    if (end - at < 4)
        return std::nullopt;
    const std::int32_t length = int32At(bytes, at);
    if (length < 1 || std::size_t(length) > end - at - 4 || bytes[at + 4 + std::size_t(length) - 1] != 0)
        return std::nullopt;
    return 4 + std::size_t(length);
}

// Walks the document at `at` element by element, without recursion: every length inside its
// bounds and no nesting past maxNesting. The library's own validation recurses once per level and
// runs out of stack on a document nested deeply enough.
std::optional<std::string> structureProblem(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t length)
{
    // The end of every document open around the position, innermost last.
    std::vector<std::size_t> ends{at + length};
    std::size_t p = at + 4;
    while (!ends.empty()) {
        const std::size_t end = ends.back();
        if (p + 1 == end) {
            if (bytes[p] != 0)
                return "documento BSON senza chiusura";
            ends.pop_back();
            p = end;
            continue;
        }
        if (p >= end)
            return "documento BSON fuori dai suoi limiti";
        const std::uint8_t type = bytes[p++];
        const auto key = cStringLength(bytes, p, end - 1);
        if (!key)
            return "nome di campo BSON non chiuso";
        p += *key;
        const std::size_t room = end - 1 - p; // what the value may take before the closing zero
        std::optional<std::size_t> size;
        const auto nested = [&](std::size_t docAt, std::size_t limit) -> std::optional<std::string> {
            if (ends.size() >= std::size_t(maxNesting))
                return "documento annidato oltre " + std::to_string(maxNesting) + " livelli";
            if (limit - docAt < 5)
                return "documento BSON annidato tagliato";
            const std::int32_t inner = int32At(bytes, docAt);
            if (inner < 5 || std::size_t(inner) > limit - docAt)
                return "documento BSON annidato fuori dai limiti";
            ends.push_back(docAt + std::size_t(inner));
            return std::nullopt;
        };
        switch (type) {
        case 0x01: case 0x09: case 0x11: case 0x12: size = 8; break;
        case 0x06: case 0x0A: case 0x7F: case 0xFF: size = 0; break;
        case 0x07: size = 12; break;
        case 0x08: size = 1; break;
        case 0x10: size = 4; break;
        case 0x13: size = 16; break;
        case 0x02: case 0x0D: case 0x0E: size = stringValueLength(bytes, p, end - 1); break;
        case 0x0C:
            size = stringValueLength(bytes, p, end - 1);
            if (size)
                size = *size + 12;
            break;
        case 0x05:
            if (room >= 5) {
                const std::int32_t binary = int32At(bytes, p);
                if (binary >= 0 && std::size_t(binary) <= room - 5)
                    size = 5 + std::size_t(binary);
            }
            break;
        case 0x0B:
            if (const auto pattern = cStringLength(bytes, p, end - 1))
                if (const auto options = cStringLength(bytes, p + *pattern, end - 1))
                    size = *pattern + *options;
            break;
        case 0x03:
        case 0x04: {
            if (auto problem = nested(p, end - 1))
                return problem;
            p += 4;
            continue;
        }
        case 0x0F: {
            // Code with scope: its total length, the code and the scope document, which ends it.
            if (room < 4)
                return "codice BSON con ambito tagliato";
            const std::int32_t total = int32At(bytes, p);
            if (total < 14 || std::size_t(total) > room)
                return "codice BSON con ambito fuori dai limiti";
            const std::size_t totalEnd = p + std::size_t(total);
            const auto code = stringValueLength(bytes, p + 4, totalEnd);
            if (!code)
                return "codice BSON con ambito non valido";
            const std::size_t scopeAt = p + 4 + *code;
            if (auto problem = nested(scopeAt, totalEnd))
                return problem;
            if (ends.back() != totalEnd)
                return "codice BSON con ambito di lunghezza incoerente";
            p = scopeAt + 4;
            continue;
        }
        default: return "tipo di elemento BSON sconosciuto (" + std::to_string(type) + ")";
        }
        if (!size || *size > room)
            return "valore BSON fuori dai limiti del documento";
        p += *size;
    }
    return std::nullopt;
}

// The BSON document at `at` when it lies whole inside `bytes` and is well formed; its length.
std::optional<std::size_t> documentAt(std::span<const std::uint8_t> bytes, std::size_t at,
                                      std::optional<std::string> *why = nullptr)
{
    if (bytes.size() < at + 5)
        return std::nullopt;
    const std::int32_t length = int32At(bytes, at);
    if (length < 5 || std::size_t(length) > bytes.size() - at)
        return std::nullopt;
    if (auto problem = structureProblem(bytes, at, std::size_t(length))) {
        if (why)
            *why = std::move(problem);
        return std::nullopt;
    }
    // The walk above is the whole check: the library's validation would also refuse a name that
    // is not UTF-8, which a server can hold and the reader must show and keep, bytes and all
    // (the library's iterator reads such names, and stops at anything malformed).
    bson_t view;
    if (!bson_init_static(&view, bytes.data() + at, std::size_t(length)))
        return std::nullopt;
    return std::size_t(length);
}

std::optional<std::string> opMsgProblem(std::span<const std::uint8_t> message)
{
    if (message.size() < headerSize + 4 + 1 + 5)
        return "messaggio OP_MSG troppo corto";
    const auto flags = std::uint32_t(int32At(message, headerSize));
    if (flags & checksumPresent)
        return "OP_MSG con checksum, che il client non ha chiesto";
    if (flags & requiredBits)
        return "OP_MSG con flag non richiesti";
    std::size_t at = headerSize + 4;
    int bodies = 0;
    while (at < message.size()) {
        const std::uint8_t kind = message[at++];
        if (kind == 0) {
            std::optional<std::string> why;
            const auto length = documentAt(message, at, &why);
            if (!length)
                return why.value_or("sezione OP_MSG fuori dai limiti del messaggio o non BSON");
            at += *length;
            ++bodies;
        } else if (kind == 1) {
            if (message.size() < at + 4)
                return "sequenza OP_MSG tagliata";
            const std::int32_t size = int32At(message, at);
            if (size < 5 || std::size_t(size) > message.size() - at)
                return "sequenza OP_MSG fuori dai limiti del messaggio";
            const std::span<const std::uint8_t> sequence = message.subspan(0, at + std::size_t(size));
            std::size_t inside = at + 4;
            while (inside < sequence.size() && sequence[inside] != 0)
                ++inside;
            if (inside >= sequence.size())
                return "identificatore di sequenza OP_MSG non chiuso";
            ++inside;
            while (inside < sequence.size()) {
                std::optional<std::string> why;
                const auto length = documentAt(sequence, inside, &why);
                if (!length)
                    return why.value_or("documento di sequenza OP_MSG fuori dai limiti");
                inside += *length;
            }
            at = sequence.size();
        } else {
            return "sezione OP_MSG di tipo sconosciuto";
        }
    }
    if (bodies != 1)
        return "OP_MSG senza un solo documento principale";
    return std::nullopt;
}

std::optional<std::string> opReplyProblem(std::span<const std::uint8_t> message)
{
    constexpr std::size_t documentsAt = headerSize + 20;
    if (message.size() < documentsAt)
        return "messaggio OP_REPLY troppo corto";
    const std::int32_t returned = int32At(message, headerSize + 16);
    if (returned < 0)
        return "numero di documenti OP_REPLY negativo";
    std::size_t at = documentsAt;
    std::int64_t found = 0;
    while (at < message.size()) {
        std::optional<std::string> why;
        const auto length = documentAt(message, at, &why);
        if (!length)
            return why.value_or("documento OP_REPLY fuori dai limiti del messaggio");
        at += *length;
        ++found;
    }
    if (found != returned)
        return "numero di documenti OP_REPLY diverso da quello annunciato";
    return std::nullopt;
}

} // namespace

std::int32_t int32At(std::span<const std::uint8_t> bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value |= std::uint32_t(bytes[at + i]) << (8 * i);
    return std::int32_t(value);
}

std::optional<std::string> headerProblem(std::span<const std::uint8_t> header)
{
    if (header.size() < headerSize)
        return "intestazione del messaggio tagliata";
    const std::int32_t length = int32At(header, 0);
    if (length < std::int32_t(headerSize) + 5 || length > largestMessage)
        return "lunghezza del messaggio non valida (" + std::to_string(length) + " byte)";
    const std::int32_t operation = int32At(header, 12);
    if (operation != opMsg && operation != opReply)
        return "operazione del messaggio non attesa (" + std::to_string(operation) + ")";
    return std::nullopt;
}

std::optional<std::string> messageProblem(std::span<const std::uint8_t> message)
{
    if (auto problem = headerProblem(message))
        return problem;
    if (std::size_t(int32At(message, 0)) != message.size())
        return "lunghezza del messaggio diversa da quella annunciata";
    return int32At(message, 12) == opMsg ? opMsgProblem(message) : opReplyProblem(message);
}

} // namespace pelmar::mongo_wire
