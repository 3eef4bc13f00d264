// The streaming reader of the JSON replies whose rows sit at a known place of the document.
#include "drivers/remote/json_reply_stream.h"

#include <fmt/format.h>

#include "core/base/unicode.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/json_scan.h"

namespace pelmar {

using namespace json_scan;

namespace {

// A value still incomplete at this size is tried again only once the buffer has doubled.
constexpr std::size_t retryFloor = 64 * 1024;

// A bound as it was set: whole GiB or MiB in their own unit.
std::string boundText(std::size_t bytes)
{
    if (bytes >= (std::size_t(1) << 30) && bytes % (std::size_t(1) << 30) == 0)
        return fmt::format("{} GiB", bytes >> 30);
    if (bytes >= (std::size_t(1) << 20) && bytes % (std::size_t(1) << 20) == 0)
        return fmt::format("{} MiB", bytes >> 20);
    return byteCountText(std::int64_t(std::min<std::size_t>(bytes, INT64_MAX)));
}

} // namespace

JSONReplyStream::JSONReplyStream(std::string engine, std::vector<std::string> rowsPath,
                                 std::optional<std::size_t> maxRows, bool stopAtCap, std::size_t largest)
    : m_engine(std::move(engine)), m_path(std::move(rowsPath)), m_cap(maxRows), m_stopAtCap(stopAtCap),
      m_largest(largest)
{
}

bool JSONReplyStream::feed(std::string_view piece)
{
    if (m_endedAtCap || m_failure)
        return false;
    // The piece goes in by parts that fit under the bound, each read before the next: a value
    // in flight is refused as soon as its bytes pass the bound, and the buffer, never larger than
    // the bound, is never copied into a larger one while it holds that much.
    for (;;) {
        compact();
        const std::size_t room = m_buffer.size() < m_largest ? m_largest - m_buffer.size() : 0;
        const std::size_t take = std::min(room, piece.size());
        m_buffer.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (m_buffer.size() >= m_retryAt || !piece.empty())
            run();
        if (m_failure || m_endedAtCap)
            break;
        // Full, with nothing of it read: one value in flight holds more than the bound.
        if (m_kept.size() > m_largest || (!piece.empty() && m_at == 0)) {
            fail(fmt::format("{} ha inviato una risposta più grande di {}.", m_engine, boundText(m_largest)));
            break;
        }
        if (piece.empty())
            break;
    }
    return !m_endedAtCap && !m_failure;
}

void JSONReplyStream::compact()
{
    // The bytes before m_at are read; what is left is at most one value in flight.
    if (m_at == 0)
        return;
    m_buffer.erase(0, m_at);
    m_retryAt -= std::min(m_retryAt, m_at);
    m_at = 0;
}

JSONReplyStream::Step JSONReplyStream::notJSON()
{
    return fail(fmt::format("la risposta di {} non è JSON valido.", m_engine));
}

JSONReplyStream::Step JSONReplyStream::tooManyEntries()
{
    return fail(fmt::format("la risposta di {} porta più di {} risultati di istruzioni.", m_engine, mostEntries));
}

JSONReplyStream::Step JSONReplyStream::fail(std::string text)
{
    if (!m_failure)
        m_failure = SessionError(ConnectionError::protocolViolation(std::move(text)));
    return Step::failed;
}

void JSONReplyStream::run()
{
    m_retryAt = 0;
    while (!m_failure && !m_endedAtCap) {
        if (step() == Step::needMore) {
            const std::size_t pending = m_buffer.size() - m_at;
            m_retryAt = pending > retryFloor ? m_at + 2 * pending : 0;
            return;
        }
    }
}

void JSONReplyStream::valueDone()
{
    if (m_stack.empty())
        m_rootDone = true;
    else
        m_stack.back().expect = Expect::commaOrEnd;
}

JSONReplyStream::Step JSONReplyStream::step()
{
    const std::string_view text = m_buffer;
    const std::size_t p = skipSpace(text, m_at);
    m_at = p;
    if (p == text.size())
        return Step::needMore;
    if (m_stack.empty())
        return m_rootDone ? notJSON() : value(p);
    Frame &frame = m_stack.back();
    const char c = text[p];
    const char closing = frame.object ? '}' : ']';
    switch (frame.expect) {
    case Expect::first:
    case Expect::next:
        if (frame.expect == Expect::first && c == closing)
            break;
        if (!frame.object)
            return value(p);
        if (c != '"')
            return notJSON();
        {
            std::size_t end = 0;
            bool plain = true, high = false;
            const Scan scan = scanString(text, p + 1, end, plain, high);
            if (scan == Scan::incomplete)
                return Step::needMore;
            frame.key.clear();
            if (scan != Scan::complete || !decodeString(text.substr(p + 1, end - p - 2), frame.key))
                return notJSON();
            m_kept.append(text.substr(p, end - p));
            frame.expect = Expect::colon;
            m_at = end;
        }
        return Step::advanced;
    case Expect::colon:
        if (c != ':')
            return notJSON();
        m_kept.push_back(':');
        frame.expect = Expect::value;
        m_at = p + 1;
        return Step::advanced;
    case Expect::value: return value(p);
    case Expect::commaOrEnd:
        if (c == ',') {
            // Between rows the separators are written as the rows are kept.
            if (!frame.rows)
                m_kept.push_back(',');
            frame.expect = Expect::next;
            m_at = p + 1;
            return Step::advanced;
        }
        if (c != closing)
            return notJSON();
        break;
    }
    m_kept.push_back(closing);
    const std::size_t level = frame.level;
    m_stack.pop_back();
    m_at = p + 1;
    valueDone();
    if (m_watcher && !m_watcher->closed(level))
        m_endedAtCap = true;
    return Step::advanced;
}

JSONReplyStream::Step JSONReplyStream::value(std::size_t at)
{
    const std::string_view text = m_buffer;
    const char c = text[at];
    Frame *parent = m_stack.empty() ? nullptr : &m_stack.back();
    // The place of this value along the rows path: the top, or one step below a frame on it.
    const std::size_t level = parent ? parent->level + 1 : 0;
    const bool onPath =
        !parent || (parent->onPath && parent->level < m_path.size() &&
                    (parent->object ? m_path[parent->level] == parent->key : m_path[parent->level].empty()));
    // An element of an array on the way to the rows, counted once it is read (a value still
    // incomplete comes back here).
    const bool entry = parent && parent->onPath && !parent->object;
    if (onPath && (c == '{' || c == '[') && (level < m_path.size() || c == '[')) {
        if (entry && ++parent->seen > mostEntries)
            return tooManyEntries();
        // Only the frames on the way to the rows are walked; everything else is one value.
        Frame frame;
        frame.object = c == '{';
        frame.onPath = level < m_path.size();
        frame.rows = level == m_path.size();
        frame.level = level;
        m_stack.push_back(std::move(frame));
        m_kept.push_back(c);
        m_at = at + 1;
        if (m_watcher && !m_watcher->opened(level))
            m_endedAtCap = true;
        return Step::advanced;
    }
    std::size_t end = 0;
    switch (scanValue(text, at, end)) {
    case Scan::complete: break;
    case Scan::incomplete: return Step::needMore;
    case Scan::tooDeep:
        return fail(fmt::format("{} ha inviato un valore annidato oltre {} livelli.", m_engine, deepestNesting));
    case Scan::invalid: return notJSON();
    }
    m_at = end;
    if (parent && parent->rows && m_rowHandler) {
        ++parent->seen;
        valueDone();
        if (!m_rowHandler(text.substr(at, end - at)))
            m_endedAtCap = true;
        return Step::advanced;
    }
    if (parent && parent->rows) {
        ++parent->seen;
        // One row past the cap is kept: the result then knows it was cut.
        if (!m_cap || parent->seen <= *m_cap + 1) {
            if (parent->seen > 1)
                m_kept.push_back(',');
            m_kept.append(text.substr(at, end - at));
        }
        valueDone();
        if (m_cap && parent->seen > *m_cap && m_stopAtCap)
            m_endedAtCap = true;
        return Step::advanced;
    }
    if (entry && ++parent->seen > mostEntries)
        return tooManyEntries();
    m_kept.append(text.substr(at, end - at));
    valueDone();
    if (m_watcher && parent && parent->object && !m_watcher->member(parent->level, parent->key, text.substr(at, end - at)))
        m_endedAtCap = true;
    return Step::advanced;
}

SessionResult<Json> JSONReplyStream::finish()
{
    if (!m_failure && !m_endedAtCap)
        run();
    if (m_failure)
        return unexpected(*m_failure);
    if (m_endedAtCap) {
        // Every open frame holds the one below it as its value: closing them all is a document.
        for (auto frame = m_stack.rbegin(); frame != m_stack.rend(); ++frame)
            m_kept.push_back(frame->object ? '}' : ']');
    } else if (!m_rootDone || !m_stack.empty() || m_at < m_buffer.size()) {
        return unexpected(SessionError(ConnectionError::protocolViolation(
            fmt::format("la risposta di {} si è interrotta prima della fine.", m_engine))));
    }
    std::optional<Json> parsed = parsedBody(utf8Text(m_kept));
    if (!parsed) {
        notJSON();
        return unexpected(*m_failure);
    }
    return std::move(*parsed);
}

} // namespace pelmar
