// The RESP2 reply reader: header lines, bulk bodies and arrays, resumable between pieces.
#include "drivers/redis/resp_parser.h"

#include "core/base/ascii.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace pelmar {

namespace {

// The byte as a Unicode code point, so that bytes from 128 read as Latin-1 letters.
std::string latin1Character(unsigned char byte)
{
    if (byte < 0x80)
        return std::string(1, char(byte));
    std::string out;
    out += char(0xC0 | (byte >> 6));
    out += char(0x80 | (byte & 0x3F));
    return out;
}

std::string quoted(std::string_view text)
{
    constexpr std::size_t shown = 40;
    std::string out(text.substr(0, shown));
    if (text.size() > shown)
        out += "…";
    return "'" + out + "'";
}

} // namespace

RespParser::Step RespParser::fail(std::string reason, std::size_t consumed)
{
    m_failed = true;
    m_failure = std::move(reason);
    return {State::failed, consumed};
}

bool RespParser::deliver(RedisReply value)
{
    if (m_skipRemaining > 0) {
        // Inside a part nested too deep: counted, not kept; once it is over, one placeholder
        // stands for it and the whole reply is refused when it ends.
        if (--m_skipRemaining > 0)
            return false;
        value = RedisReply::nullBulk();
    }
    while (!m_stack.empty()) {
        Frame &top = m_stack.back();
        ++top.received;
        if (!top.dropped && top.elements.size() < m_limits.keptElements)
            top.elements.push_back(std::move(value));
        else if (!top.dropped)
            ++m_leftOut;
        if (top.received < top.expected)
            return false;
        const std::uint64_t cut = top.dropped ? 0 : top.received - top.elements.size();
        value = cut > 0 ? RedisReply::cutArray(std::move(top.elements), cut) : RedisReply::array(std::move(top.elements));
        m_stack.pop_back();
    }
    m_result = std::move(value);
    if (m_refusedDepth) {
        m_refusedDepth = false;
        m_result = RedisReply::error("Risposta annidata oltre " + std::to_string(m_limits.maxDepth) +
                                     " livelli: pelmar non la mostra.");
    }
    return true;
}

bool RespParser::keepsNext() const
{
    if (m_skipRemaining > 0)
        return false;
    if (m_stack.empty())
        return true;
    const Frame &top = m_stack.back();
    return !top.dropped && top.elements.size() < m_limits.keptElements;
}

RespParser::Step RespParser::feed(std::string_view input)
{
    if (m_failed)
        return {State::failed, 0};
    std::size_t pos = 0;
    while (true) {
        if (m_inBulk) {
            // The body, then its CRLF; both may arrive in pieces.
            std::size_t available = input.size() - pos;
            if (m_bulkRemaining > 2) {
                std::size_t body = std::min(available, m_bulkRemaining - 2);
                if (!m_discardBulk)
                    m_bulk.append(input.data() + pos, body);
                pos += body;
                m_bulkRemaining -= body;
                available -= body;
            }
            if (m_bulkRemaining > 2 || available < m_bulkRemaining) {
                // Take a lone CR now so that the next piece starts at the LF.
                if (m_bulkRemaining == 2 && available == 1) {
                    if (input[pos] != '\r')
                        return fail("RESP: manca CRLF dopo una stringa", pos);
                    ++pos;
                    m_bulkRemaining = 1;
                }
                return {State::needMore, pos};
            }
            std::string_view end = input.substr(pos, m_bulkRemaining);
            if (end != std::string_view("\r\n").substr(2 - m_bulkRemaining))
                return fail("RESP: manca CRLF dopo una stringa", pos);
            pos += m_bulkRemaining;
            m_inBulk = false;
            m_bulkRemaining = 0;
            if (deliver(RedisReply::bulk(std::exchange(m_bulk, {}))))
                return {State::complete, pos};
            continue;
        }

        // A header line: marker byte, text, CRLF.
        std::string_view rest = input.substr(pos);
        std::size_t from = std::min(m_lineSearched, rest.size());
        std::size_t cr = rest.find("\r\n", from);
        if (cr == std::string_view::npos) {
            if (rest.size() > m_limits.maxLineLength)
                return fail("RESP: riga di oltre " + std::to_string(m_limits.maxLineLength) + " byte", pos);
            m_lineSearched = rest.empty() ? 0 : rest.size() - 1;
            return {State::needMore, pos};
        }
        m_lineSearched = 0;
        if (cr == 0)
            return fail("RESP: riga vuota", pos);
        if (cr + 2 > m_limits.maxLineLength)
            return fail("RESP: riga di oltre " + std::to_string(m_limits.maxLineLength) + " byte", pos);
        unsigned char marker = static_cast<unsigned char>(rest[0]);
        std::string_view line = rest.substr(1, cr - 1);
        std::size_t lineStart = pos;
        pos += cr + 2;

        switch (marker) {
        case '+':
            if (deliver(RedisReply::status(std::string(line))))
                return {State::complete, pos};
            break;
        case '-':
            if (deliver(RedisReply::error(std::string(line))))
                return {State::complete, pos};
            break;
        case ':': {
            auto value = readDecimalInteger(line);
            if (!value)
                return fail("RESP: intero non valido " + quoted(line), lineStart);
            if (deliver(RedisReply::integer(*value)))
                return {State::complete, pos};
            break;
        }
        case '$': {
            auto length = readDecimalInteger(line);
            if (!length || *length < -1)
                return fail("RESP: lunghezza non valida " + quoted(line), lineStart);
            if (*length == -1) {
                if (deliver(RedisReply::nullBulk()))
                    return {State::complete, pos};
                break;
            }
            if (*length > m_limits.maxBulkLength)
                return fail("RESP: stringa di " + std::to_string(*length) + " byte oltre il limite", lineStart);
            m_inBulk = true;
            m_bulkRemaining = std::size_t(*length) + 2;
            m_bulk.clear();
            m_discardBulk = !keepsNext();
            // Grow with the bytes that really arrive: a hostile length reserves little.
            if (!m_discardBulk)
                m_bulk.reserve(std::min<std::size_t>(std::size_t(*length), 1 << 20));
            break;
        }
        case '*': {
            auto count = readDecimalInteger(line);
            if (!count || *count < -1)
                return fail("RESP: lunghezza non valida " + quoted(line), lineStart);
            if (*count == -1 || *count == 0) {
                if (deliver(*count == -1 ? RedisReply::nullArray() : RedisReply::array({})))
                    return {State::complete, pos};
                break;
            }
            if (*count > m_limits.maxArrayLength)
                return fail("RESP: elenco di " + std::to_string(*count) + " elementi oltre il limite", lineStart);
            if (m_skipRemaining > 0 || m_stack.size() + 1 > m_limits.maxDepth) {
                // Deeper than kept: the array stands for its elements in the count of the part
                // read past, so that the stream stays in step without a frame per level.
                if (m_skipRemaining > maxSkipped - *count)
                    return fail("RESP: risposta annidata di oltre " + std::to_string(maxSkipped) + " elementi",
                                lineStart);
                m_skipRemaining = m_skipRemaining > 0 ? m_skipRemaining - 1 + *count : *count;
                m_refusedDepth = true;
                break;
            }
            Frame frame;
            frame.expected = std::size_t(*count);
            frame.dropped = !keepsNext();
            if (!frame.dropped)
                frame.elements.reserve(std::min({frame.expected, m_limits.keptElements, std::size_t(4096)}));
            m_stack.push_back(std::move(frame));
            break;
        }
        default:
            // RESP3 types are never asked for; like any other byte they end the stream.
            return fail("RESP '" + latin1Character(marker) + "'", lineStart);
        }
    }
}

RedisReply RespParser::takeReply()
{
    RedisReply reply = m_result ? std::move(*m_result) : RedisReply();
    m_result.reset();
    return reply;
}

RespParser::Whole RespParser::parseWhole(std::string_view input, RespLimits limits)
{
    RespParser parser(limits);
    Step step = parser.feed(input);
    Whole whole;
    whole.consumed = step.consumed;
    switch (step.state) {
    case State::complete: whole.reply = parser.takeReply(); break;
    case State::needMore: whole.incomplete = true; break;
    case State::failed: whole.failure = parser.failure(); break;
    }
    return whole;
}

} // namespace pelmar
