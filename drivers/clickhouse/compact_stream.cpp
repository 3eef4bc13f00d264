// The JSONCompact reader of the ClickHouse executor: a resumable scanner over the body's pieces.
#include "drivers/clickhouse/compact_stream.h"

#include <fmt/format.h>

#include "core/base/json.h"
#include "core/base/unicode.h"
#include "core/base/utf8.h"
#include "core/query/non_finite.h"
#include "core/sql/clickhouse_byte_strings.h"
#include "drivers/remote/cloud_http.h"
#include "drivers/remote/json_cells.h"
#include "drivers/remote/json_scan.h"

namespace pelmar {

namespace {

using namespace json_scan;

// A piece still incomplete at this size is tried again only once the buffer has doubled.
constexpr std::size_t retryFloor = 64 * 1024;
// How much of the body after a failure is kept for the server's error text.
constexpr std::size_t errorTextRoom = 64 * 1024;

// Trims both ends before the conversion, so a body of whitespace alone gives an empty string.
std::string trimmedText(std::string_view text)
{
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return utf8Text(text);
}

// The fallback of finish() for a failure that recorded no reason of its own and left no "Code: "
// text behind.
ConnectionError notCompact()
{
    return ConnectionError::protocolViolation("la risposta di ClickHouse non è nel formato JSONCompact atteso.");
}

} // namespace

DatabaseError clickHouseError(std::string_view body)
{
    const std::string text = trimmedText(body);
    DatabaseError error;
    // Without a version suffix find() gives npos and the whole text is kept. "Code: 60.
    // DB::Exception: No table (version ...)" becomes "Code: 60. No table" after the loop below;
    // the "Code: 60." part stays in the message.
    std::string message = text.substr(0, text.find(" (version "));
    for (std::size_t at; (at = message.find("DB::Exception: ")) != std::string::npos;)
        message.erase(at, 15);
    error.message = std::move(message);
    // The number after "Code: ": the digits alone, for the old "Code: 60, e.displayText() = ..."
    // form as for the newer "Code: 60. DB::Exception: ...".
    if (text.starts_with("Code: ")) {
        // Position 6 is the first character after "Code: ". For "Code: 60. ..." the scan stops at
        // 8 and substr(6, 2) gives "60"; with no digit there, the code stays unset.
        std::size_t end = 6;
        while (end < text.size() && isDigit(text[end]))
            ++end;
        if (end > 6)
            error.code = text.substr(6, end - 6);
    }
    return error;
}

// A cap without a value means that no row count ends the reading.
CompactStream::CompactStream(std::string_view statement, std::optional<std::size_t> maxRows) : m_cap(maxRows)
{
    m_result.statement = std::string(statement);
}

bool CompactStream::feed(std::string_view piece)
{
    if (m_ended)
        return false;
    // Means something only once m_failed is set. From then on pieces are no longer parsed, only
    // gathered up to this size, so that finish() can look for the server's error text in them. The
    // buffer is not compacted any more either, which keeps m_failedAt a valid position.
    const std::size_t errorTextEnd = m_failedAt + errorTextRoom;
    if (m_failed) {
        if (m_buffer.size() >= errorTextEnd)
            return false;
        m_buffer.append(piece.substr(0, std::min(piece.size(), errorTextEnd - m_buffer.size())));
        return m_buffer.size() < errorTextEnd;
    }
    // The read bytes go before the new piece is added. This has to happen outside run(), whose
    // steps hold views and offsets into m_buffer.
    compact();
    m_buffer.append(piece);
    if (m_buffer.size() >= m_retryAt)
        run();
    // Counts the unread bytes alone, whether or not run() was called for this piece, so a row that
    // never closes cannot grow the buffer without bound.
    if (!m_failed && m_buffer.size() - m_at > largestPiece)
        fail(ConnectionError::protocolViolation("ClickHouse ha inviato una riga più grande di 1 GiB."));
    return !m_ended && (!m_failed || m_buffer.size() < m_failedAt + errorTextRoom);
}

void CompactStream::compact()
{
    // The bytes before m_at are read; what is left is at most one row in flight.
    if (m_at == 0)
        return;
    m_buffer.erase(0, m_at);
    // m_retryAt is a size of the whole buffer, so it shifts with the bytes erased: m_at 100 and
    // m_retryAt 300 become 0 and 200. The min keeps the unsigned value from wrapping below zero.
    m_retryAt -= std::min(m_retryAt, m_at);
    m_at = 0;
}

void CompactStream::fail(std::optional<SessionError> reason)
{
    m_failed = true;
    // The start of the piece that failed, not the exact byte that broke it, so an error text that
    // interrupts a row lies after this position.
    m_failedAt = m_at;
    m_reason = std::move(reason);
}

// Takes steps until the buffer holds no complete next piece, the cap is passed or the reply fails.
// A step that needs more leaves m_at at the start of its piece, and the next call scans that piece
// again from there.
void CompactStream::run()
{
    m_retryAt = 0;
    while (!m_failed && !m_ended) {
        const Step step = m_phase == Phase::row ? readRow() : stepTopLevel();
        if (step == Step::needMore) {
            const std::size_t pending = m_buffer.size() - m_at;
            // With m_at at 0 and 100 KiB pending, the next try waits for a buffer of 200 KiB. Up
            // to the floor the value is 0, so every new piece is tried at once.
            m_retryAt = pending > retryFloor ? m_at + 2 * pending : 0;
            return;
        }
        // A step may already have called fail() with a precise reason; a second call here would
        // wipe it.
        if (step == Step::failed && !m_failed)
            fail();
    }
}

// Finds where the value at `from` ends, without decoding it. On Step::failed the failure is
// already recorded, so callers only pass the step on.
CompactStream::Step CompactStream::valueEnd(std::size_t from, std::size_t &end)
{
    switch (scanValue(m_buffer, from, end)) {
    case Scan::complete: return Step::advanced;
    case Scan::incomplete: return Step::needMore;
    case Scan::tooDeep:
        fail(ConnectionError::protocolViolation(
            fmt::format("ClickHouse ha inviato un valore annidato oltre {} livelli.", deepestNesting)));
        return Step::failed;
    case Scan::invalid: break;
    }
    fail();
    return Step::failed;
}

CompactStream::Step CompactStream::stepTopLevel()
{
    const std::string_view text = m_buffer;
    const std::size_t p = skipSpace(text, m_at);
    // Blanks count as read, so they do not add to the pending size, and m_sawText stays false for
    // a body of nothing else.
    if (p == text.size()) {
        m_at = p;
        return Step::needMore;
    }
    m_sawText = true;
    const char c = text[p];
    switch (m_phase) {
    case Phase::start:
        if (c != '{')
            return Step::failed;
        m_phase = Phase::key;
        m_at = p + 1;
        return Step::advanced;
    case Phase::key: {
        if (c == '}') {
            m_phase = Phase::end;
            m_at = p + 1;
            return Step::advanced;
        }
        if (c != '"')
            return Step::failed;
        // `end` lands one past the closing quote. For "meta" with its opening quote at 10, end is
        // 16 and the key's length is 16 - 10 - 2 = 4.
        std::size_t end = 0;
        bool plain = true, high = false;
        const Scan scan = scanString(text, p + 1, end, plain, high);
        if (scan == Scan::incomplete)
            return Step::needMore;
        m_key.clear();
        if (scan != Scan::complete || !decodeString(text.substr(p + 1, end - p - 2), m_key))
            return Step::failed;
        m_phase = Phase::colon;
        m_at = end;
        return Step::advanced;
    }
    case Phase::colon:
        if (c != ':')
            return Step::failed;
        m_phase = Phase::value;
        m_at = p + 1;
        return Step::advanced;
    case Phase::value: {
        // The "data" array is entered rather than scanned as one value, so its rows can be read
        // before it closes. "meta" must have come first, because readRow() takes the row width and
        // the cell kinds from it.
        if (m_key == "data") {
            if (c != '[' || !m_sawMeta)
                return Step::failed;
            m_phase = Phase::rowOrEnd;
            m_at = p + 1;
            return Step::advanced;
        }
        std::size_t end = 0;
        // Any other member must be complete in the buffer before it is passed over; only "meta" is
        // looked into.
        if (const Step step = valueEnd(p, end); step != Step::advanced)
            return step;
        if (m_key == "meta" && !readColumns(text.substr(p, end - p)))
            return Step::failed;
        m_phase = Phase::afterValue;
        m_at = end;
        return Step::advanced;
    }
    case Phase::afterValue:
        if (c != ',' && c != '}')
            return Step::failed;
        m_phase = c == ',' ? Phase::key : Phase::end;
        m_at = p + 1;
        return Step::advanced;
    case Phase::rowOrEnd:
    case Phase::commaOrEnd:
        if (c == ']') {
            m_phase = Phase::afterValue;
            m_at = p + 1;
            return Step::advanced;
        }
        if (m_phase == Phase::rowOrEnd ? c != '[' : c != ',')
            return Step::failed;
        // A comma is consumed but an opening bracket is not, since readRow() expects to find the
        // bracket itself.
        m_at = c == ',' ? p + 1 : p;
        m_phase = Phase::row;
        return Step::advanced;
    case Phase::end:
        // Anything after the closing brace: the server broke off into an error text.
        m_at = p;
        return Step::failed;
    case Phase::row: break;
    }
    return Step::failed;
}

bool CompactStream::readColumns(std::string_view meta)
{
    // The columns are counted on the raw text, so a reply with too many is refused before a JSON
    // tree is built for it.
    if (const std::size_t count = arrayLength(meta); count > resultColumnLimit) {
        fail(ConnectionError::protocolViolation(columnsRefusedMessage(count)));
        return false;
    }
    const std::optional<Json> parsed = parsedBody(utf8Text(meta));
    if (!parsed || !parsed->is_array())
        return false;
    m_result.columns.clear();
    m_kinds.clear();
    for (const Json &element : *parsed) {
        if (!element.is_object())
            return false;
        ResultColumn column;
        column.name = stringMember(element, "name").value_or(std::string());
        column.typeName = stringMember(element, "type").value_or(std::string());
        column.isNumeric = isNumericTypeName(column.typeName);
        // m_kinds runs parallel to the columns: readRow() checks the row width against its size
        // and looks up cell i in it.
        m_kinds.push_back(column.isNumeric                            ? CellKind::numeric
                          : isClickHouseTemporalType(column.typeName) ? CellKind::temporal
                                                                      : CellKind::text);
        m_result.columns.push_back(std::move(column));
    }
    // Set only once all columns are read; it opens the way to "data" and makes columns() return
    // them.
    m_sawMeta = true;
    return true;
}

// Works in two passes. The first only notes where each cell lies; the second appends to the
// result, once the row is complete, has the right width and is within the cap. Running out of
// bytes midway therefore leaves the result untouched, and the row is read again from its bracket.
CompactStream::Step CompactStream::readRow()
{
    const std::string_view text = m_buffer;
    std::size_t p = skipSpace(text, m_at);
    if (p == text.size())
        return Step::needMore;
    if (text[p] != '[')
        return Step::failed;
    m_at = p;
    ++p;
    // A retried row starts over, so cells noted by the earlier attempt must go.
    m_cells.clear();
    m_decoded.clear();
    p = skipSpace(text, p);
    if (p == text.size())
        return Step::needMore;
    bool closed = text[p] == ']';
    if (closed)
        ++p;
    while (!closed) {
        p = skipSpace(text, p);
        if (p == text.size())
            return Step::needMore;
        const char c = text[p];
        std::size_t end = 0;
        if (c == '"') {
            bool plain = true, high = false;
            const Scan scan = scanString(text, p + 1, end, plain, high);
            if (scan == Scan::incomplete)
                return Step::needMore;
            if (scan != Scan::complete)
                return Step::failed;
            const std::string_view raw = text.substr(p + 1, end - p - 2);
            // Such a string is used as it stands in m_buffer, without a copy. The others are
            // decoded into m_decoded, and cells keep offsets rather than views because that string
            // may move as it grows.
            if (plain && !high) {
                m_cells.push_back({DBValueKind::text, false, p + 1, raw.size()});
            } else {
                std::string value;
                if (!decodeString(raw, value))
                    return Step::failed;
                if (high && !isValidUTF8(value))
                    value = utf8Text(value);
                m_cells.push_back({DBValueKind::text, true, m_decoded.size(), value.size()});
                m_decoded += value;
            }
        } else if (c == '[' || c == '{') {
            // A nested array or object is parsed and written out again in compact form, as one
            // json cell.
            if (const Step step = valueEnd(p, end); step != Step::advanced)
                return step;
            const std::string_view raw = text.substr(p, end - p);
            const std::optional<Json> parsed = parsedBody(utf8Text(raw));
            if (!parsed)
                return Step::failed;
            const std::string value = compactText(*parsed);
            m_cells.push_back({DBValueKind::json, true, m_decoded.size(), value.size()});
            m_decoded += value;
        } else {
            if (const Step step = valueEnd(p, end); step != Step::advanced)
                return step;
            // The scan has accepted the value, so its first letter is enough to tell the literals
            // apart. A boolean has no payload and keeps its value in the offset field; a number
            // keeps its text, so no digits are lost to a conversion.
            if (c == 'n')
                m_cells.push_back({DBValueKind::null, false, 0, 0});
            else if (c == 't' || c == 'f')
                m_cells.push_back({DBValueKind::boolean, false, c == 't' ? 1u : 0u, 0});
            else
                m_cells.push_back({DBValueKind::number, false, p, end - p});
        }
        p = skipSpace(text, end);
        // A cell counts only once the character after it is there. If a piece ends within 1234
        // after "12", the row waits instead of keeping 12.
        if (p == text.size())
            return Step::needMore;
        if (text[p] == ']')
            closed = true;
        else if (text[p] != ',')
            return Step::failed;
        ++p;
    }
    if (m_cells.size() != m_kinds.size()) {
        fail(ConnectionError::protocolViolation(fmt::format(
            "ClickHouse ha inviato una riga di {} valori per {} colonne.", m_cells.size(), m_kinds.size())));
        return Step::failed;
    }
    // Only now does the row count as read. `text` stays valid for the second pass, as the buffer
    // is compacted no earlier than the next feed().
    m_at = p;
    m_phase = Phase::commaOrEnd;
    ++m_rowsSeen;
    // With a cap of 100, row 101 sets the flag and ends the reading without being stored; a reply
    // of exactly 100 rows is not marked truncated.
    if (m_cap && m_rowsSeen > *m_cap) {
        m_result.isTruncated = true;
        m_ended = true;
        return Step::advanced;
    }
    ResultRows &rows = m_result.rows;
    rows.beginRow(m_cells.size());
    for (std::size_t i = 0; i < m_cells.size(); ++i) {
        const Cell &cell = m_cells[i];
        switch (cell.kind) {
        case DBValueKind::null: rows.appendNull(); break;
        case DBValueKind::boolean: rows.appendBoolean(cell.offset != 0); break;
        case DBValueKind::text: {
            // A quoted cell takes its kind from the column, so a quoted "42" in a numeric column
            // is stored as a number.
            const CellKind kind = m_kinds[i];
            const std::string_view payload = cell.decoded ? std::string_view(m_decoded).substr(cell.offset, cell.size)
                                                          : text.substr(cell.offset, cell.size);
            // A non-finite float comes quoted: "inf", "-inf", "nan".
            const auto spelled = kind == CellKind::numeric ? nonFiniteSpelling(payload) : std::nullopt;
            rows.append(kind == CellKind::numeric    ? DBValueKind::number
                        : kind == CellKind::temporal ? DBValueKind::temporal
                                                     : DBValueKind::text,
                        spelled ? *spelled : payload);
            break;
        }
        default:
            // Numbers and json cells keep the kind their JSON form gave them, whatever the
            // column's type.
            rows.append(cell.kind, cell.decoded ? std::string_view(m_decoded).substr(cell.offset, cell.size)
                                                : text.substr(cell.offset, cell.size));
            break;
        }
    }
    return Step::advanced;
}

SessionResult<QueryResult> CompactStream::finish()
{
    // The last bytes may be waiting for m_retryAt although they complete a row, so they are read
    // here regardless of it.
    if (!m_failed && !m_ended)
        run();
    if (!m_failed && !m_ended) {
        // The statement and the id carry over to the "OK" result.
        if (m_phase == Phase::start && !m_sawText) {
            QueryResult ok;
            ok.id = m_result.id;
            ok.statement = std::move(m_result.statement);
            ok.commandTag = "OK";
            return ok;
        }
        // A reply ended by the cap does not get here, so it need not have reached its closing
        // brace.
        if (m_phase != Phase::end)
            fail(ConnectionError::protocolViolation(
                "la risposta di ClickHouse si è interrotta prima della fine del risultato."));
        else if (!m_sawMeta)
            fail();
    }
    if (m_failed) {
        const std::string_view after = std::string_view(m_buffer).substr(std::min(m_failedAt, m_buffer.size()));
        // The server's own error text wins over the reason recorded here: a row cut by "Code: 60.
        // ..." is reported with code 60, not as a malformed reply.
        if (const std::size_t code = after.find("Code: "); code != std::string_view::npos)
            return unexpected(SessionError(clickHouseError(after.substr(code))));
        return unexpected(m_reason ? *m_reason : SessionError(notCompact()));
    }
    // Moves the result out, so finish() is to be called once. Rows already handed over by
    // takeRows() are not in it.
    return std::move(m_result);
}

} // namespace pelmar
