// Wire message checks: lengths first, then each section and document inside its bounds.
#include "drivers/mongo/reply_frame.h"

#include <bson/bson.h>

namespace pelmar::mongo_wire {

namespace {

// OP_MSG flag bits: the low 16 are "required" (a reader that does not know one must refuse).
constexpr std::uint32_t checksumPresent = 1u << 0;
constexpr std::uint32_t requiredBits = 0xffffu;

// The BSON document at `at` when it lies whole inside `bytes` and is well formed; its length.
std::optional<std::size_t> documentAt(std::span<const std::uint8_t> bytes, std::size_t at)
{
    if (bytes.size() < at + 5)
        return std::nullopt;
    const std::int32_t length = int32At(bytes, at);
    if (length < 5 || std::size_t(length) > bytes.size() - at)
        return std::nullopt;
    bson_t view;
    if (!bson_init_static(&view, bytes.data() + at, std::size_t(length)))
        return std::nullopt;
    std::size_t offset = 0;
    if (!bson_validate(&view, BSON_VALIDATE_NONE, &offset))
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
            const auto length = documentAt(message, at);
            if (!length)
                return "sezione OP_MSG fuori dai limiti del messaggio o non BSON";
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
                const auto length = documentAt(sequence, inside);
                if (!length)
                    return "documento di sequenza OP_MSG fuori dai limiti";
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
        const auto length = documentAt(message, at);
        if (!length)
            return "documento OP_REPLY fuori dai limiti del messaggio";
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
