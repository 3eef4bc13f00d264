// The streamed answer's bound, its incremental reasoning-block rule and its paced delivery.
#include "core/assistant/answer_stream.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "core/base/unicode.h"

namespace pelmar {

namespace {

constexpr std::string_view openTag = "<think>";
constexpr std::string_view closeTag = "</think>";

// The white space trimmedWhiteSpace takes off.
bool isWhite(UChar32 code) { return code >= 0 && (u_isUWhiteSpace(code) || code == 0x85); }

} // namespace

AnswerStream::AnswerStream(const AssistantChat::AnswerSink &sink, std::size_t limit, std::chrono::milliseconds interval,
                           Clock clock)
    : m_sink(sink), m_limit(limit), m_interval(interval),
      m_clock(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); }))
{
}

bool AnswerStream::append(std::string_view piece)
{
    if (m_cut)
        return false;
    const std::size_t room = m_limit - m_raw.size();
    if (piece.size() > room) {
        // Cut before the character that would straddle the limit.
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(piece[cut]) & 0xC0) == 0x80)
            --cut;
        piece = piece.substr(0, cut);
        m_cut = true;
    }
    const std::size_t before = m_raw.size();
    m_raw += piece;
    if (m_open == std::string::npos) {
        // A tag split between two pieces is found too: the search starts a tag's length back.
        m_open = m_raw.find(openTag, before >= openTag.size() ? before - openTag.size() + 1 : 0);
    }
    if (m_open != std::string::npos && m_close == std::string::npos) {
        const std::size_t from = std::max(m_open + openTag.size(),
                                          before >= closeTag.size() ? before - closeTag.size() + 1 : std::size_t(0));
        if (const auto close = m_raw.find(closeTag, from); close != std::string::npos) {
            m_close = close + closeTag.size();
            m_joined.assign(m_raw, 0, m_open);
            m_joined.append(m_raw, m_close);
            extendWindow();
        }
    } else if (m_close != std::string::npos) {
        m_joined += piece;
        extendWindow();
    }
    deliver(false);
    return !m_cut;
}

void AnswerStream::extendWindow()
{
    // A character still arriving is read once it is whole: its first bytes alone are no white space.
    const auto size = static_cast<std::int32_t>(completeUTF8Prefix(m_joined));
    auto at = static_cast<std::int32_t>(m_scanned);
    while (at < size) {
        UChar32 code = 0;
        const std::int32_t start = at;
        U8_NEXT(m_joined.data(), at, size, code);
        if (isWhite(code)) {
            if (!m_seenText)
                m_lead = static_cast<std::size_t>(at);
        } else {
            if (!m_seenText)
                m_lead = static_cast<std::size_t>(start);
            m_seenText = true;
            m_end = static_cast<std::size_t>(at);
        }
    }
    m_scanned = static_cast<std::size_t>(at);
}

AnswerStream::Shape AnswerStream::shape() const
{
    if (m_open == std::string::npos)
        return {0, m_raw.size()};
    if (m_close == std::string::npos)
        return {1, m_open};
    return {2, windowEnd() - m_lead};
}

std::size_t AnswerStream::windowEnd() const
{
    // Bytes not yet read count as text, as the rule over the whole text takes them.
    if (m_scanned < m_joined.size())
        return m_joined.size();
    return m_seenText ? m_end : m_lead;
}

std::string AnswerStream::visible() const
{
    if (m_open == std::string::npos)
        return m_raw;
    if (m_close == std::string::npos)
        return m_raw.substr(0, m_open);
    return m_joined.substr(m_lead, windowEnd() - m_lead);
}

void AnswerStream::deliver(bool last)
{
    const Shape now = shape();
    if (m_everDelivered ? now == m_delivered : now == Shape{})
        return;
    const auto time = m_clock();
    if (!last && m_lastDelivery && time - *m_lastDelivery < m_interval)
        return;
    // Two shapes can show the same text (an open block closed on nothing but white space).
    m_delivered = now;
    auto text = visible();
    if (m_everDelivered && text == m_lastText)
        return;
    m_sink(text);
    m_lastText = std::move(text);
    m_everDelivered = true;
    m_lastDelivery = time;
    ++m_deliveries;
}

void AnswerStream::finish() { deliver(true); }

AssistantError AnswerStream::tooLong() const
{
    return AssistantError::failed("La risposta ha superato " + byteCountText(static_cast<std::int64_t>(m_limit)) +
                                  " ed è stata fermata lì: è incompleta.");
}

} // namespace pelmar
