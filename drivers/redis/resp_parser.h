// RespParser: reads RESP2 replies from a byte stream that arrives in pieces. It keeps its own
// state between pieces (an explicit stack, no recursion), bounds nesting, lengths and line sizes,
// and never reads outside the bytes it is handed, so hostile input ends in a clear failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/redis/redis_reply.h"

namespace pelmar {

struct RespLimits {
    // Arrays inside arrays kept as a reply. Most replies stay below ten levels; a script's reply
    // reaches about 8,000 (the server's Lua stack limit). A reply nested deeper is read to its end
    // and comes back as an error reply, the connection still in step.
    std::size_t maxDepth = 10000;
    // The transport's limit for one message.
    std::int64_t maxBulkLength = std::int64_t(1) << 30;
    std::int64_t maxArrayLength = std::int64_t(1) << 30;
    // A header line (marker, text, CRLF); status and error lines are short.
    std::size_t maxLineLength = 1 << 20;
    // Elements kept of each array: later ones are read past (counted, their bytes not held), so
    // that a reply far longer than asked (a set scan whose server ignores COUNT) costs no more
    // memory than the part kept; the array then tells how many it left out.
    std::size_t keptElements = SIZE_MAX;
};

class RespParser {
public:
    enum class State { complete, needMore, failed };

    struct Step {
        State state;
        // Bytes of the input used by this call; the caller drops them before the next call.
        std::size_t consumed;
    };

    explicit RespParser(RespLimits limits = {}) : m_limits(limits) {}

    // Reads from the start of the input, which continues the bytes consumed by earlier calls,
    // until one reply is complete, the input runs out or the bytes break the protocol. After
    // `complete`, takeReply() hands over the reply and the parser starts afresh; after `failed`
    // the stream is unusable and failure() tells why.
    Step feed(std::string_view input);

    RedisReply takeReply();
    // The reason of the failure, worded for ConnectionError::protocolViolation.
    const std::string &failure() const { return m_failure; }
    // Elements read past under keptElements since the parser was made.
    std::uint64_t leftOut() const { return m_leftOut; }

    // Parses one whole reply from a complete buffer: the reply, or the failure text, or
    // "incomplete" when the bytes end before the reply does. Used by tests and the fuzzer.
    struct Whole {
        std::optional<RedisReply> reply;
        std::size_t consumed = 0;
        std::string failure;
        bool incomplete = false;
    };
    static Whole parseWhole(std::string_view input, RespLimits limits = {});

private:
    struct Frame {
        std::vector<RedisReply> elements;
        std::size_t expected = 0;
        std::size_t received = 0;
        // The array itself is read past (it lies in a part of its parent not kept).
        bool dropped = false;
    };

    Step fail(std::string reason, std::size_t consumed);
    // Adds a finished value to the open arrays; true when the outermost reply is complete.
    bool deliver(RedisReply value);
    // Whether the next value read is kept (false inside a part read past).
    bool keepsNext() const;

    RespLimits m_limits;
    std::vector<Frame> m_stack;
    std::optional<RedisReply> m_result;
    bool m_inBulk = false;
    std::size_t m_bulkRemaining = 0;
    std::string m_bulk;
    bool m_discardBulk = false;
    std::uint64_t m_leftOut = 0;
    std::string m_failure;
    bool m_failed = false;
    // Values still to be read past in a part nested deeper than maxDepth, and whether the reply
    // being read holds such a part.
    std::int64_t m_skipRemaining = 0;
    bool m_refusedDepth = false;
    static constexpr std::int64_t maxSkipped = std::int64_t(1) << 40;
    // Bytes of the pending input already searched for CRLF without success.
    std::size_t m_lineSearched = 0;
};

} // namespace pelmar
