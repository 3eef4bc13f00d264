// PostgreSQL frontend/backend protocol 3.0: bounded readers of backend message bodies and the
// builders of every frontend message the driver sends. Pure byte work, no transport.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/unicode.h"
#include "core/query/database_error.h"

namespace pelmar::pg {

inline constexpr std::int32_t protocolVersion3 = 196608;
inline constexpr std::int32_t sslRequestCode = 80877103;
inline constexpr std::int32_t cancelRequestCode = 80877102;
// The longest message the server reads, its length word included (its 1 GB allocation bound less
// one byte): past it the server ends the connection, and past 4 GB the length word would not even
// hold the length.
inline constexpr std::size_t largestMessageLength = 0x3FFFFFFE;
// Whether `sql` is too long for the one message that carries it whole, a Query (length word, text,
// 0 byte): such text is refused before anything else is looked at in it.
inline bool tooLongForAQuery(std::string_view sql) { return sql.size() + 5 > largestMessageLength; }
// What a statement or value too long for one message is refused with, before anything leaves.
DatabaseError messageTooLongError();

// A cursor over one message body. Every read checks the bytes that are left and never moves past
// the end; a failed read leaves the cursor where it was.
class MessageReader {
public:
    MessageReader() = default;
    MessageReader(const std::uint8_t *data, std::size_t size) : m_data(data), m_size(size) {}
    explicit MessageReader(std::string_view body)
        : m_data(reinterpret_cast<const std::uint8_t *>(body.data())), m_size(body.size())
    {
    }

    std::size_t remaining() const { return m_size - m_position; }
    bool atEnd() const { return m_position >= m_size; }
    const std::uint8_t *current() const { return m_data + m_position; }

    // Inline: the reply loop reads every cell through these.
    std::optional<std::uint8_t> readByte()
    {
        if (remaining() < 1)
            return std::nullopt;
        return m_data[m_position++];
    }
    std::optional<std::int16_t> readInt16()
    {
        if (remaining() < 2)
            return std::nullopt;
        const std::uint8_t *p = m_data + m_position;
        m_position += 2;
        return static_cast<std::int16_t>((std::uint16_t(p[0]) << 8) | p[1]);
    }
    std::optional<std::int32_t> readInt32()
    {
        if (remaining() < 4)
            return std::nullopt;
        const std::uint8_t *p = m_data + m_position;
        m_position += 4;
        return static_cast<std::int32_t>((std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                                         (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]));
    }
    // The bytes up to the next 0 byte, which is consumed too; absent when there is none.
    std::optional<std::string_view> readCString()
    {
        if (atEnd())
            return std::nullopt;
        const void *zero = std::memchr(m_data + m_position, 0, remaining());
        if (!zero)
            return std::nullopt;
        std::size_t length = static_cast<const std::uint8_t *>(zero) - (m_data + m_position);
        std::string_view text(reinterpret_cast<const char *>(m_data + m_position), length);
        m_position += length + 1;
        return text;
    }
    // The next n bytes; absent when fewer are left.
    std::optional<std::string_view> readBytes(std::size_t n)
    {
        if (remaining() < n)
            return std::nullopt;
        std::string_view bytes(reinterpret_cast<const char *>(m_data + m_position), n);
        m_position += n;
        return bytes;
    }
    // Everything that is left.
    std::string_view readRest()
    {
        std::string_view rest(reinterpret_cast<const char *>(m_data + m_position), remaining());
        m_position = m_size;
        return rest;
    }
    bool skip(std::size_t n)
    {
        if (remaining() < n)
            return false;
        m_position += n;
        return true;
    }

private:
    const std::uint8_t *m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_position = 0;
};

// Fields of an ErrorResponse or NoticeResponse body by code byte; a later field with the same code
// replaces the earlier one, and a value without its 0 byte is dropped.
using ErrorFields = std::map<char, std::string>;
ErrorFields errorFields(std::string_view body);

// The DatabaseError of an ErrorResponse: M (else "Errore sconosciuto"), C, D, H and P.
DatabaseError databaseError(const ErrorFields &fields);

// "<severity>: <message>" of a NoticeResponse (V, else S, else NOTICE).
std::string noticeText(const ErrorFields &fields);

// A decimal integer with an optional sign; absent when the text is empty, not a number or out of
// range.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text);
std::optional<std::uint32_t> parseUInt32(std::string_view text);

// The name and value of a ParameterStatus; absent when either lacks its 0 byte.
std::optional<std::pair<std::string, std::string>> parameterStatus(std::string_view body);

// A frontend message under construction: the type byte, a length placeholder and the body.
// finish() writes the length; several messages can share one buffer so that they leave in one write.
// A message longer than largestMessageLength is taken out of the buffer by finish(), and
// tooLong() says so from then on: the builders below then return nothing, and nothing is sent.
class MessageWriter {
public:
    MessageWriter() = default;
    // Room for `expected` bytes up front, so that building the messages allocates once.
    explicit MessageWriter(std::size_t expected) { m_bytes.reserve(expected); }

    void begin(char type);
    void beginUntyped();
    void addByte(std::uint8_t value) { m_bytes.push_back(value); }
    void addInt16(std::int16_t value);
    void addInt32(std::int32_t value);
    // The text and a 0 byte. A 0 byte inside the text would end the String early on the server:
    // callers refuse such text where it could shift later fields (the StartupMessage).
    void addCString(std::string_view text);
    void addBytes(std::string_view bytes);
    // False, and the message begun last dropped, when it is longer than the server reads.
    bool finish();
    bool tooLong() const { return m_tooLong; }

    const std::vector<std::uint8_t> &bytes() const { return m_bytes; }
    std::vector<std::uint8_t> take() { return std::move(m_bytes); }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_messageAt = 0; // where the message begun last starts, its type byte included
    std::size_t m_lengthAt = 0;
    bool m_tooLong = false;
};

// The protocol's frontend messages, each fully framed; empty when one of them would be longer than
// largestMessageLength.
std::vector<std::uint8_t> sslRequestMessage();
struct StartupOptions {
    std::string user;
    std::string database;
    bool readOnly = false;
};
// The parameter pairs of the StartupMessage, in the order they are sent.
std::vector<std::pair<std::string, std::string>> startupParameters(const StartupOptions &options);
std::vector<std::uint8_t> startupMessage(const StartupOptions &options);
std::vector<std::uint8_t> passwordMessage(std::string_view answer);
std::vector<std::uint8_t> saslInitialResponse(std::string_view mechanism, std::string_view data);
std::vector<std::uint8_t> saslResponse(std::string_view data);
std::vector<std::uint8_t> queryMessage(std::string_view sql);
// The same, added to the end of `out` (a buffer kept for the next statement); false, with `out`
// as it was, when the text is too long for one message.
bool appendQueryMessage(std::vector<std::uint8_t> &out, std::string_view sql);
// Parse, Bind, Describe (portal), Execute and Sync of the unnamed statement, in one buffer. With
// `maxRows` above 0 the Execute asks for at most that many rows and the portal is closed before
// the Sync, so the server stops producing rows there; 0 asks for every row. Without `sync` the
// messages end before the Sync: the statement's implicit transaction goes on into the next one's.
std::vector<std::uint8_t> extendedQueryMessages(std::string_view sql, std::int32_t maxRows = 0, bool sync = true);
// extendedQueryMessages() of a statement that may have a name and parameters ($1, ... sent in
// text, their types as the server infers them): a statement `prepared` on the connection before
// is bound by its name, without a Parse, so that the server neither parses nor plans it again.
struct StatementMessages {
    std::string_view name; // empty: the unnamed statement
    std::string_view sql;  // what the Parse sends; unused when prepared
    bool prepared = false;
    std::span<const std::string> parameters;
    std::int32_t maxRows = 0;
    bool sync = true;
};
std::vector<std::uint8_t> statementMessages(const StatementMessages &statement);
std::vector<std::uint8_t> copyFailMessage(std::string_view reason);
std::vector<std::uint8_t> syncMessage();
std::vector<std::uint8_t> terminateMessage();
std::vector<std::uint8_t> cancelRequestMessage(std::int32_t processID, std::int32_t secret);

// The mechanism names of an AuthenticationSASL body after its code: Strings ended by an empty
// one or by the end of the body (a name without its 0 byte ends the list).
std::vector<std::string> saslMechanisms(MessageReader reader);

// Text decoding: UTF-8 as it is when valid (isValidUTF8), otherwise the transport's decoding with
// each invalid sequence replaced by U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

} // namespace pelmar::pg
