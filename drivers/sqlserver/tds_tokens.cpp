// The token loop of one TDS reply.
#include "drivers/sqlserver/tds_tokens.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>

#include "drivers/sqlserver/tds_packets.h"

namespace pelmar::tds {

namespace {

// A cursor inside one length-prefixed token: a field missing at the end reads as 0 or empty.
class Slice {
public:
    explicit Slice(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    std::uint64_t number(std::size_t width)
    {
        std::uint64_t value = 0;
        if (m_bytes.size() - m_at >= width)
            for (std::size_t i = 0; i < width; ++i)
                value |= std::uint64_t(m_bytes[m_at + i]) << (8 * i);
        m_at = std::min(m_bytes.size(), m_at + width);
        return value;
    }
    std::span<const std::uint8_t> bytes(std::size_t count)
    {
        if (m_bytes.size() - m_at < count) {
            m_at = m_bytes.size();
            return {};
        }
        auto out = m_bytes.subspan(m_at, count);
        m_at += count;
        return out;
    }
    // Text of `units` UTF-16 code units; empty when the slice ends first.
    std::string text(std::size_t units) { return utf16String(bytes(units * 2)); }
    std::size_t left() const { return m_bytes.size() - m_at; }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

// Rows handed to a sink at a time.
constexpr std::size_t streamedBlock = 1024;

struct OpenSet {
    // Every column the server described: their types are needed to read past the values of
    // those not kept.
    std::vector<TDSColumn> columns;
    // The columns kept, the first of `columns`: at most resultColumnLimit.
    std::size_t shown = 0;
    ResultRows rows;
    // Its rows go to the feed.
    bool fed = false;
    // Its rows are neither kept nor fed.
    bool dropped = false;
    // Rows kept, also those already handed to a sink.
    std::size_t kept = 0;
    bool truncated = false;
};

std::vector<ResultColumn> resultColumns(const std::vector<TDSColumn> &columns, std::size_t shown)
{
    std::vector<ResultColumn> out;
    out.reserve(shown);
    for (std::size_t i = 0; i < shown; ++i)
        out.push_back(ResultColumn{columns[i].name, columns[i].typeName(), columns[i].isNumeric()});
    return out;
}

class ReplyReader {
public:
    ReplyReader(TDSReader &reader, ConnectionState &state, std::string_view statement,
                std::optional<std::size_t> rowLimit, const std::function<void()> &limitReached, RowSinkFeed *feed)
        : m_reader(reader), m_state(state), m_statement(statement), m_rowLimit(rowLimit), m_limitReached(limitReached),
          m_feed(feed)
    {
    }

    TDSResult<Outcome> run();

private:
    TDSResult<std::span<const std::uint8_t>> lengthPrefixed(std::size_t width);
    TDSResult<void> columnMetadata();
    TDSResult<void> row(bool nullBitmap);
    void message(std::span<const std::uint8_t> body, bool isError);
    void environmentChange(std::span<const std::uint8_t> body);
    void loginAcknowledgement(std::span<const std::uint8_t> body);
    TDSResult<bool> done(std::uint8_t token);
    TDSResult<void> returnValue();
    TDSResult<void> featureAcknowledgement();
    void closeSet();
    void stopRows();
    void handOver();

    TDSReader &m_reader;
    ConnectionState &m_state;
    std::string_view m_statement;
    std::optional<std::size_t> m_rowLimit;
    const std::function<void()> &m_limitReached;
    bool m_limitAnnounced = false;
    RowSinkFeed *m_feed;
    bool m_sinkFull = false;
    // Later row sets of a fed reply are dropped: the sink takes one.
    bool m_setsDropped = false;
    std::optional<OpenSet> m_open;
    Outcome m_outcome;
    std::size_t m_droppedMessages = 0;
    std::vector<std::uint8_t> m_bitmap;
};

TDSResult<std::span<const std::uint8_t>> ReplyReader::lengthPrefixed(std::size_t width)
{
    if (auto ok = m_reader.ensure(width); !ok)
        return unexpected(std::move(ok).error());
    const std::size_t length = width == 2 ? m_reader.u16() : m_reader.u32();
    if (length > TDSReader::largestPLPValue)
        return unexpected(tdsViolation());
    if (auto ok = m_reader.ensure(length); !ok)
        return unexpected(std::move(ok).error());
    return m_reader.take(length);
}

// Past the limit, or once the sink wants no more: the server is asked to stop, once.
void ReplyReader::stopRows()
{
    m_open->truncated = true;
    if (!m_limitAnnounced && m_limitReached) {
        m_limitAnnounced = true;
        m_limitReached();
    }
}

void ReplyReader::handOver()
{
    if (!m_open || !m_open->fed || m_open->rows.empty())
        return;
    if (!m_sinkFull) {
        m_feed->rows(m_open->rows);
        if (m_feed->failure()) {
            m_sinkFull = true;
            stopRows();
        }
    }
    m_open->rows.clear();
}

void ReplyReader::closeSet()
{
    if (!m_open)
        return;
    handOver();
    QueryResult result;
    result.statement = std::string(m_statement);
    result.columns = resultColumns(m_open->columns, m_open->shown);
    result.rows = std::move(m_open->rows);
    result.messages = m_outcome.messages;
    result.isTruncated = m_open->truncated;
    m_outcome.results.push_back(std::move(result));
    m_open.reset();
}

TDSResult<void> ReplyReader::columnMetadata()
{
    closeSet();
    if (auto ok = m_reader.ensure(2); !ok)
        return ok;
    const std::size_t count = m_reader.u16();
    if (count == 0xFFFF)
        return {};
    OpenSet set;
    set.columns.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto column = TDSColumn::read(m_reader, true);
        if (!column)
            return unexpected(std::move(column).error());
        set.columns.push_back(std::move(column).value());
    }
    set.shown = std::min(count, resultColumnLimit);
    if (count > resultColumnLimit)
        m_outcome.messages.push_back(columnsCutMessage(count));
    if (m_feed && !m_feed->columnsSent()) {
        set.fed = true;
        m_feed->columns(resultColumns(set.columns, set.shown));
    } else if (m_feed) {
        set.dropped = true;
        m_setsDropped = true;
    }
    m_open = std::move(set);
    return {};
}

TDSResult<void> ReplyReader::row(bool nullBitmap)
{
    // The format sends rows only after their COLMETADATA.
    if (!m_open)
        return unexpected(tdsViolation());
    const std::vector<TDSColumn> &columns = m_open->columns;
    if (nullBitmap) {
        // Copied: reading the values may pull packets and move the reader's bytes.
        const std::size_t bitmapBytes = (columns.size() + 7) / 8;
        if (auto ok = m_reader.ensure(bitmapBytes); !ok)
            return ok;
        const auto bits = m_reader.take(bitmapBytes);
        m_bitmap.assign(bits.begin(), bits.end());
    }
    const bool keep = (!m_rowLimit || m_open->kept < *m_rowLimit) && !m_sinkFull && !m_open->dropped;
    if (!keep && !m_sinkFull && !m_open->dropped)
        stopRows();
    ResultRows &rows = m_open->rows;
    const std::size_t shown = m_open->shown;
    if (keep) {
        rows.beginRow(shown);
        ++m_open->kept;
    }
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const bool kept = keep && i < shown;
        if (nullBitmap && (m_bitmap[i / 8] >> (i % 8)) & 1) {
            if (kept)
                rows.appendNull();
            continue;
        }
        if (auto ok = columns[i].readValue(m_reader, rows, kept); !ok)
            return ok;
    }
    if (m_open->fed && rows.size() >= streamedBlock)
        handOver();
    return {};
}

void ReplyReader::message(std::span<const std::uint8_t> body, bool isError)
{
    Slice slice(body);
    const auto number = static_cast<std::int32_t>(slice.number(4));
    slice.number(1); // state
    const auto severity = static_cast<std::uint8_t>(slice.number(1));
    std::string text = slice.text(slice.number(2));
    if (isError || severity > 10) {
        if (!m_outcome.error)
            m_outcome.error = DatabaseError{std::move(text), std::to_string(number), {}, {}, {}};
        return;
    }
    if (m_outcome.messages.size() < messagesKept)
        m_outcome.messages.push_back(std::move(text));
    else
        ++m_droppedMessages;
}

void ReplyReader::environmentChange(std::span<const std::uint8_t> body)
{
    Slice slice(body);
    const auto type = slice.number(1);
    switch (type) {
    case 1: m_state.database = slice.text(slice.number(1)); break;
    case 4: {
        const std::string text = slice.text(slice.number(1));
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size() && !text.empty())
            if (auto size = acceptedPacketSize(value))
                m_state.packetSize = *size;
        break;
    }
    case 8: {
        const std::size_t length = slice.number(1);
        m_state.transaction = length >= 8 ? slice.number(8) : 0;
        break;
    }
    case 9: case 10: case 17: case 18: m_state.transaction = 0; break;
    default: break;
    }
}

void ReplyReader::loginAcknowledgement(std::span<const std::uint8_t> body)
{
    m_outcome.loginAcknowledged = true;
    Slice slice(body);
    slice.number(1);
    slice.number(4);
    std::string name = slice.text(slice.number(1));
    const auto version = slice.bytes(4);
    for (std::size_t at; (at = name.find("Microsoft ")) != std::string::npos;)
        name.erase(at, 10);
    if (version.size() == 4)
        m_state.serverVersion =
            fmt::format("{} {}.{}.{}", name, version[0], version[1], (unsigned(version[2]) << 8) | version[3]);
    else
        m_state.serverVersion = name;
}

TDSResult<bool> ReplyReader::done(std::uint8_t token)
{
    if (auto ok = m_reader.ensure(12); !ok)
        return unexpected(std::move(ok).error());
    const std::uint16_t status = m_reader.u16();
    m_reader.u16();
    const std::uint64_t count = m_reader.u64();
    if ((status & doneCount) && token != 0xFE && !m_open) {
        // Saturating: counts past the signed range are not a server's.
        const std::uint64_t sum = std::uint64_t(m_outcome.affected.value_or(0)) + std::min<std::uint64_t>(count, INT64_MAX);
        m_outcome.affected = static_cast<std::int64_t>(std::min<std::uint64_t>(sum, INT64_MAX));
    }
    closeSet();
    if (status & doneAttention)
        m_outcome.attentionAcknowledged = true;
    return token == 0xFD && !(status & doneMore);
}

TDSResult<void> ReplyReader::returnValue()
{
    if (auto ok = m_reader.ensure(3); !ok)
        return ok;
    m_reader.u16();
    const std::size_t nameLength = m_reader.u8();
    if (auto ok = m_reader.skip(nameLength * 2 + 1); !ok)
        return ok;
    auto column = TDSColumn::read(m_reader, false);
    if (!column)
        return unexpected(std::move(column).error());
    ResultRows scratch;
    return column->readValue(m_reader, scratch, false);
}

TDSResult<void> ReplyReader::featureAcknowledgement()
{
    for (;;) {
        if (auto ok = m_reader.ensure(1); !ok)
            return ok;
        if (m_reader.u8() == 0xFF)
            return {};
        if (auto body = lengthPrefixed(4); !body)
            return unexpected(std::move(body).error());
    }
}

TDSResult<Outcome> ReplyReader::run()
{
    for (;;) {
        if (auto ok = m_reader.ensure(1); !ok)
            return unexpected(std::move(ok).error());
        const std::uint8_t token = m_reader.u8();
        TDSResult<void> step;
        switch (token) {
        case 0x79:
            step = m_reader.skip(4);
            break;
        case 0x81: step = columnMetadata(); break;
        case 0xA4: case 0xA5: case 0xA9:
            if (auto body = lengthPrefixed(2); !body)
                step = unexpected(std::move(body).error());
            break;
        case 0xAA: case 0xAB:
            if (auto body = lengthPrefixed(2); !body)
                step = unexpected(std::move(body).error());
            else
                message(*body, token == 0xAA);
            break;
        case 0xAC: step = returnValue(); break;
        case 0xAD:
            if (auto body = lengthPrefixed(2); !body)
                step = unexpected(std::move(body).error());
            else
                loginAcknowledgement(*body);
            break;
        case 0xAE: step = featureAcknowledgement(); break;
        case 0xD1: step = row(false); break;
        case 0xD2: step = row(true); break;
        case 0xE3:
            if (auto body = lengthPrefixed(2); !body)
                step = unexpected(std::move(body).error());
            else
                environmentChange(*body);
            break;
        case 0xE4:
            if (auto body = lengthPrefixed(4); !body)
                step = unexpected(std::move(body).error());
            break;
        case 0xFD: case 0xFE: case 0xFF: {
            auto finished = done(token);
            if (!finished)
                return unexpected(std::move(finished).error());
            if (*finished) {
                if (m_setsDropped)
                    m_outcome.messages.push_back(
                        "Il batch ha restituito altri insiemi di righe dopo il primo: in questa uscita non sono "
                        "mostrati.");
                if (m_droppedMessages > 0) {
                    std::string note = fmt::format("… e altri {} messaggi del server non mostrati.", m_droppedMessages);
                    m_outcome.messages.push_back(note);
                }
                return std::move(m_outcome);
            }
            break;
        }
        default:
            return unexpected(TDSError(ConnectionError::protocolViolation(fmt::format("TDS token 0x{:02X}", token))));
        }
        if (!step)
            return unexpected(std::move(step).error());
    }
}

} // namespace

TDSResult<Outcome> readOutcome(TDSReader &reader, ConnectionState &state, std::string_view statement,
                               std::optional<std::size_t> rowLimit, const std::function<void()> &limitReached,
                               RowSinkFeed *feed)
{
    return ReplyReader(reader, state, statement, rowLimit, limitReached, feed).run();
}

} // namespace pelmar::tds
