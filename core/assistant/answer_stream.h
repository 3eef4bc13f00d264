// AnswerStream: an engine's answer as its pieces arrive. The text is bounded, the reasoning block
// is hidden as the pieces come (each byte is looked at a bounded number of times, never the whole
// answer again per piece), and the visible answer reaches the sink only when it changed, at most
// once per interval, and its last state always at the end. A sink that copies what it gets thus
// copies a bounded number of times per second, however many pieces the peer sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/assistant/assistant_chat.h"

namespace pelmar {

class AnswerStream {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // The longest answer kept (bytes): far beyond any statement or explanation a user reads.
    static constexpr std::size_t defaultLimit = 256000;
    static constexpr std::chrono::milliseconds defaultInterval{50};

    explicit AnswerStream(const AssistantChat::AnswerSink &sink, std::size_t limit = defaultLimit,
                          std::chrono::milliseconds interval = defaultInterval, Clock clock = {});

    // Adds a piece. False once the answer would pass the limit: it keeps the whole characters
    // that fit and the engine stops reading (tooLong() is the failure to report).
    bool append(std::string_view piece);
    // Hands the last visible state to the sink unless it already has it.
    void finish();

    // The answer as the model wrote it, its reasoning block included (what the conversation keeps).
    const std::string &raw() const { return m_raw; }
    // The answer as shown: stripThinkBlock(raw()).
    std::string visible() const;
    bool isCut() const { return m_cut; }
    std::size_t deliveries() const { return m_deliveries; }
    AssistantError tooLong() const;

private:
    // What the visible answer is made of now: it changed when this did.
    struct Shape {
        int state = 0; // 0 no block, 1 block open, 2 block closed
        std::size_t end = 0;
        bool operator==(const Shape &) const = default;
    };
    Shape shape() const;
    std::size_t windowEnd() const;
    void deliver(bool last);
    void extendWindow();

    const AssistantChat::AnswerSink &m_sink;
    std::size_t m_limit;
    std::chrono::milliseconds m_interval;
    Clock m_clock;
    std::string m_raw;
    // Once the block is closed: the text before it and everything after it, of which the
    // visible part is the window [m_lead, m_end) (white space trimmed at both ends).
    std::string m_joined;
    std::size_t m_open = std::string::npos;  // where "<think>" begins in m_raw
    std::size_t m_close = std::string::npos; // where the text after "</think>" begins
    std::size_t m_lead = 0;
    std::size_t m_end = 0;
    std::size_t m_scanned = 0; // m_joined is read for white space up to here
    bool m_seenText = false;   // m_joined holds more than white space
    bool m_cut = false;
    Shape m_delivered;
    std::string m_lastText; // what the sink got last
    bool m_everDelivered = false;
    std::optional<std::chrono::steady_clock::time_point> m_lastDelivery;
    std::size_t m_deliveries = 0;
};

} // namespace pelmar
