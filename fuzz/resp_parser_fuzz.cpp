// Fuzzes the RESP reader: arbitrary bytes never crash it or make it read outside its input, and
// reading them in pieces gives exactly what reading them whole gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/redis/resp_parser.h"

namespace {

struct Outcome {
    std::vector<pelmar::RedisReply> replies;
    bool failed = false;
    std::string failure;
    bool operator==(const Outcome &) const = default;
};

pelmar::RespLimits smallLimits()
{
    pelmar::RespLimits limits;
    limits.maxDepth = 16;
    limits.maxBulkLength = 4096;
    limits.maxArrayLength = 4096;
    limits.maxLineLength = 256;
    return limits;
}

// Reads every reply of the stream, handing the parser at most `piece` new bytes at a time.
Outcome readAll(std::string_view bytes, std::size_t piece)
{
    Outcome outcome;
    pelmar::RespParser parser(smallLimits());
    std::string pending;
    std::size_t offset = 0;
    while (true) {
        if (offset < bytes.size()) {
            std::size_t take = std::min(piece, bytes.size() - offset);
            pending.append(bytes.data() + offset, take);
            offset += take;
        }
        // An exact-size heap copy, so that a read past the end is an AddressSanitizer report.
        std::vector<char> exact(pending.begin(), pending.end());
        pelmar::RespParser::Step step = parser.feed(std::string_view(exact.data(), exact.size()));
        if (step.consumed > pending.size())
            std::abort();
        pending.erase(0, step.consumed);
        if (step.state == pelmar::RespParser::State::complete) {
            outcome.replies.push_back(parser.takeReply());
            continue;
        }
        if (step.state == pelmar::RespParser::State::failed) {
            outcome.failed = true;
            outcome.failure = parser.failure();
            return outcome;
        }
        if (offset >= bytes.size())
            return outcome;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t piece = 1 + data[0] % 8;
    std::string_view bytes(reinterpret_cast<const char *>(data) + 1, size - 1);
    Outcome whole = readAll(bytes, bytes.size() + 1);
    Outcome pieces = readAll(bytes, piece);
    if (!(whole == pieces))
        std::abort();
    return 0;
}
