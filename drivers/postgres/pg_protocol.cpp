// Byte-level readers and builders of the PostgreSQL protocol messages.
#include "drivers/postgres/pg_protocol.h"

#include "drivers/wire/byte_buffer.h"

#include <charconv>
#include <cstring>
#include <limits>

namespace pelmar::pg {

// Splits the body of an ErrorResponse or NoticeResponse, a run of one-byte codes each followed by
// a C string, into a map by code. A 0 byte in place of a code ends the list. A body that breaks
// off inside a value keeps the fields read before it, and a repeated code keeps its last value.
ErrorFields errorFields(std::string_view body)
{
    ErrorFields fields;
    MessageReader reader(body);
    while (auto code = reader.readByte()) {
        if (*code == 0)
            break;
        auto value = reader.readCString();
        if (!value)
            break;
        fields[static_cast<char>(*code)] = std::string(*value);
    }
    return fields;
}

// Picks the fields the client shows out of those errorFields() split. A field the server left out
// stays unset, except the message, which falls back to a fixed text.
DatabaseError databaseError(const ErrorFields &fields)
{
    DatabaseError error;
    auto field = [&](char code) -> std::optional<std::string> {
        auto it = fields.find(code);
        return it == fields.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    error.message = field('M').value_or("Errore sconosciuto");
    error.code = field('C');
    error.detail = field('D');
    error.hint = field('H');
    // The position travels as decimal text; one that doesn't parse leaves the error without a
    // position instead of failing the whole error.
    if (auto position = field('P'))
        error.position = parseSignedDecimal(*position);
    return error;
}

// Builds one line such as "WARNING: text". V carries the severity untranslated and is preferred to
// S, which the server may localise; with neither, the line starts with NOTICE.
std::string noticeText(const ErrorFields &fields)
{
    std::string text;
    if (auto it = fields.find('V'); it != fields.end())
        text = it->second;
    else if (auto it = fields.find('S'); it != fields.end())
        text = it->second;
    else
        text = "NOTICE";
    text += ": ";
    if (auto it = fields.find('M'); it != fields.end())
        text += it->second;
    return text;
}

// Reads a whole decimal number with an optional sign. Empty text, a lone sign, a second sign,
// trailing characters ("12a") and values outside 64 bits all give nullopt.
std::optional<std::int64_t> parseSignedDecimal(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    // The digits are read unsigned because the magnitude of the smallest value,
    // 9223372036854775808, is one more than a signed 64-bit number can hold.
    std::uint64_t magnitude = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // A negative number may go one further than a positive one: "-9223372036854775808" passes,
    // "9223372036854775808" does not.
    if (magnitude > limit + (negative ? 1 : 0))
        return std::nullopt;
    // The smallest value is returned directly, since negating its magnitude as a signed number
    // would overflow.
    if (negative)
        return magnitude == limit + 1 ? std::numeric_limits<std::int64_t>::min()
                                      : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

// Like parseSignedDecimal() but for 0 to 4294967295: a leading plus is accepted, a minus never,
// not even in "-0".
std::optional<std::uint32_t> parseUInt32(std::string_view text)
{
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-')
        return std::nullopt;
    std::uint32_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// The name and value of a ParameterStatus, copied because the body lasts only until the next read.
// An empty value is still a value; nullopt means that one of the two strings was cut short.
std::optional<std::pair<std::string, std::string>> parameterStatus(std::string_view body)
{
    MessageReader reader(body);
    auto name = reader.readCString();
    if (!name)
        return std::nullopt;
    auto value = reader.readCString();
    if (!value)
        return std::nullopt;
    return std::pair<std::string, std::string>(std::string(*name), std::string(*value));
}

// Opens a message and reserves four bytes for its length, which finish() fills in once the body is
// known. In an empty writer the type lands at 0, the length at 1 and the body starts at 5.
void MessageWriter::begin(char type)
{
    m_messageAt = m_bytes.size();
    m_bytes.push_back(static_cast<std::uint8_t>(type));
    m_lengthAt = m_bytes.size();
    m_bytes.insert(m_bytes.end(), 4, 0);
}

void MessageWriter::beginUntyped()
{
    // With no type byte the message starts at its length, so both marks coincide.
    m_messageAt = m_lengthAt = m_bytes.size();
    m_bytes.insert(m_bytes.end(), 4, 0);
}

// Integers go out most significant byte first: 258 becomes 01 02. The unsigned copy keeps the
// shifts well defined for negative values.
void MessageWriter::addInt16(std::int16_t value)
{
    auto v = static_cast<std::uint16_t>(value);
    m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(v));
}

void MessageWriter::addInt32(std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    m_bytes.push_back(static_cast<std::uint8_t>(v >> 24));
    m_bytes.push_back(static_cast<std::uint8_t>(v >> 16));
    m_bytes.push_back(static_cast<std::uint8_t>(v >> 8));
    m_bytes.push_back(static_cast<std::uint8_t>(v));
}

// The receiver stops at the first 0 byte, so the text must not contain one of its own.
void MessageWriter::addCString(std::string_view text)
{
    addBytes(text);
    m_bytes.push_back(0);
}

void MessageWriter::addBytes(std::string_view bytes)
{
    m_bytes.insert(m_bytes.end(), reinterpret_cast<const std::uint8_t *>(bytes.data()),
                   reinterpret_cast<const std::uint8_t *>(bytes.data()) + bytes.size());
}

// Closes the message opened last by writing its length, which counts its own four bytes but not
// the type byte.
bool MessageWriter::finish()
{
    const std::size_t size = m_bytes.size() - m_lengthAt;
    if (size > largestMessageLength) {
        // The whole message goes, type byte included, while those finished before it stay. The
        // flag remembers the loss, so a caller that writes several messages can check once at the
        // end.
        m_bytes.resize(m_messageAt);
        m_tooLong = true;
        return false;
    }
    auto length = static_cast<std::uint32_t>(size);
    m_bytes[m_lengthAt] = static_cast<std::uint8_t>(length >> 24);
    m_bytes[m_lengthAt + 1] = static_cast<std::uint8_t>(length >> 16);
    m_bytes[m_lengthAt + 2] = static_cast<std::uint8_t>(length >> 8);
    m_bytes[m_lengthAt + 3] = static_cast<std::uint8_t>(length);
    return true;
}

namespace {

// One framed message: its type byte, its length and the body that `body` adds to the writer.
template <typename Body> std::vector<std::uint8_t> message(char type, Body body)
{
    MessageWriter writer;
    writer.begin(type);
    body(writer);
    // A message over the limit is dropped here, which leaves the returned vector empty.
    writer.finish();
    return writer.take();
}

// The same for the messages without a type byte (SSLRequest, StartupMessage, CancelRequest).
template <typename Body> std::vector<std::uint8_t> untypedMessage(Body body)
{
    MessageWriter writer;
    writer.beginUntyped();
    body(writer);
    writer.finish();
    return writer.take();
}

void noBody(MessageWriter &) {}

} // namespace

// Eight bytes: the length and the request code. The server answers with a single bare byte, not
// with a framed message.
std::vector<std::uint8_t> sslRequestMessage()
{
    return untypedMessage([](MessageWriter &writer) { writer.addInt32(sslRequestCode); });
}

// The settings sent at login. An empty database means the one named after the user; the fixed
// encoding and date style give the session one known text form for its strings and dates.
std::vector<std::pair<std::string, std::string>> startupParameters(const StartupOptions &options)
{
    std::vector<std::pair<std::string, std::string>> parameters{
        {"user", options.user},         {"database", options.database.empty() ? options.user : options.database},
        {"application_name", "Pelmar"}, {"client_encoding", "UTF8"},
        {"DateStyle", "ISO, YMD"},
    };
    // Makes read-only the default of the session's transactions from the start, with no extra
    // statement after login.
    if (options.readOnly)
        parameters.emplace_back("default_transaction_read_only", "on");
    return parameters;
}

std::vector<std::uint8_t> startupMessage(const StartupOptions &options)
{
    return untypedMessage([&](MessageWriter &writer) {
        writer.addInt32(protocolVersion3);
        for (const auto &[name, value] : startupParameters(options)) {
            writer.addCString(name);
            writer.addCString(value);
        }
        // An empty name ends the list of pairs.
        writer.addByte(0);
    });
}

std::vector<std::uint8_t> passwordMessage(std::string_view answer)
{
    return message('p', [&](MessageWriter &writer) { writer.addCString(answer); });
}

// The first SASL answer names the chosen mechanism and gives the data a length of its own; the
// later ones, from saslResponse(), are only data that runs to the end of the message.
std::vector<std::uint8_t> saslInitialResponse(std::string_view mechanism, std::string_view data)
{
    return message('p', [&](MessageWriter &writer) {
        writer.addCString(mechanism);
        writer.addInt32(static_cast<std::int32_t>(data.size()));
        writer.addBytes(data);
    });
}

std::vector<std::uint8_t> saslResponse(std::string_view data)
{
    return message('p', [&](MessageWriter &writer) { writer.addBytes(data); });
}

// Empty when the text is too long for one message, since appendQueryMessage() then adds nothing.
std::vector<std::uint8_t> queryMessage(std::string_view sql)
{
    std::vector<std::uint8_t> bytes;
    appendQueryMessage(bytes, sql);
    return bytes;
}

// An error made on this side, so it has no SQLSTATE code. It is a DatabaseError and not a wire
// failure because nothing was sent and the connection stays in step.
DatabaseError messageTooLongError()
{
    DatabaseError error;
    error.message = "L'istruzione o uno dei suoi valori supera 1 GB, il limite di un messaggio di PostgreSQL: "
                    "non è stata inviata.";
    return error;
}

// Adds a Query message behind what `out` already holds, so a kept buffer can be reused without
// allocating. On false `out` is unchanged.
bool appendQueryMessage(std::vector<std::uint8_t> &out, std::string_view sql)
{
    // Refused before a byte of it is copied: its length would not fit what the server reads.
    if (tooLongForAQuery(sql))
        return false;
    // Written in one piece: the type, the length (its own four bytes, the text and its 0 byte),
    // the text and the 0.
    const std::size_t start = out.size();
    // For "SELECT 1" (8 bytes) the length is 13, and with the type byte the message takes 14.
    const auto length = static_cast<std::uint32_t>(sql.size() + 5);
    out.resize(start + 1 + length);
    // Taken only after the resize, which may move the buffer.
    std::uint8_t *at = out.data() + start;
    at[0] = std::uint8_t('Q');
    at[1] = static_cast<std::uint8_t>(length >> 24);
    at[2] = static_cast<std::uint8_t>(length >> 16);
    at[3] = static_cast<std::uint8_t>(length >> 8);
    at[4] = static_cast<std::uint8_t>(length);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!sql.empty())
        std::memcpy(at + 5, sql.data(), sql.size());
    at[5 + sql.size()] = 0;
    return true;
}

// The unnamed statement without parameters: it is parsed afresh each time, and the next unnamed
// Parse replaces it.
std::vector<std::uint8_t> extendedQueryMessages(std::string_view sql, std::int32_t maxRows, bool sync)
{
    return statementMessages({"", sql, false, {}, maxRows, sync});
}

// Builds all the messages of one statement in a single buffer. A prepared statement with a cap of
// 100 and a Sync gives Bind, Describe, Execute, Close, Sync. The result is empty when one of them
// would be too long, so a partial sequence is never sent.
std::vector<std::uint8_t> statementMessages(const StatementMessages &statement)
{
    std::size_t parameterBytes = 0;
    for (const std::string &parameter : statement.parameters)
        parameterBytes += parameter.size() + 4;
    // A Parse or a Bind longer than the server reads is refused before its text is copied.
    if ((!statement.prepared && statement.name.size() + statement.sql.size() + 8 > largestMessageLength) ||
        statement.name.size() + parameterBytes + 12 > largestMessageLength)
        return {};
    // Parse (the name, the text and 9 bytes), Bind (the name, the values and 14 bytes), Describe,
    // Execute, Close and Sync: 51 bytes besides.
    MessageWriter writer(2 * statement.name.size() + statement.sql.size() + parameterBytes + 51);
    // A statement prepared before is bound by name alone: its text isn't sent, and the reply
    // starts with BindComplete.
    if (!statement.prepared) {
        writer.begin('P');
        writer.addCString(statement.name);
        writer.addCString(statement.sql);
        // No parameter types are declared, so the server infers them from the text.
        writer.addInt16(0);
        writer.finish();
    }

    // The values in text, the results in text.
    writer.begin('B');
    // A lone 0 byte is an empty name, here the unnamed portal that Describe, Execute and Close
    // refer to in the same way.
    writer.addByte(0);
    writer.addCString(statement.name);
    // Zero format codes mean text for every value; the zero after the values says the same of the
    // result columns.
    writer.addInt16(0);
    writer.addInt16(static_cast<std::int16_t>(statement.parameters.size()));
    for (const std::string &parameter : statement.parameters) {
        // The length delimits the value, so no 0 byte follows it. An empty string goes out with
        // length 0 and stays distinct from NULL, which the protocol writes as -1.
        writer.addInt32(static_cast<std::int32_t>(parameter.size()));
        writer.addBytes(parameter);
    }
    writer.addInt16(0);
    writer.finish();

    // Execute sends no row description by itself, so the portal is described first and the columns
    // are known before the first row.
    writer.begin('D');
    writer.addByte('P');
    writer.addByte(0);
    writer.finish();

    writer.begin('E');
    writer.addByte(0);
    // Zero means no limit to the server; a negative cap is sent as that too.
    writer.addInt32(std::max<std::int32_t>(statement.maxRows, 0));
    writer.finish();

    // A portal stopped at its row limit keeps its snapshot (and, in a transaction block, its
    // place) until it is closed: it is closed before the Sync.
    if (statement.maxRows > 0) {
        // Its CloseComplete also marks where the reply of a capped statement ends when no Sync
        // follows.
        writer.begin('C');
        writer.addByte('P');
        writer.addByte(0);
        writer.finish();
    }

    // Without it the statement stays in one implicit transaction with those sent behind it, up to
    // the next Sync.
    if (statement.sync) {
        writer.begin('S');
        writer.finish();
    }
    // The results of finish() are not looked at above, so this check keeps a sequence with a
    // dropped message from going out.
    if (writer.tooLong())
        return {};
    return writer.take();
}

// Refuses a COPY FROM STDIN: the server ends it with an error that carries the reason.
std::vector<std::uint8_t> copyFailMessage(std::string_view reason)
{
    return message('f', [&](MessageWriter &writer) { writer.addCString(reason); });
}

// Five bytes: the type and a length of 4, which counts only itself.
std::vector<std::uint8_t> syncMessage()
{
    return message('S', noBody);
}

std::vector<std::uint8_t> terminateMessage()
{
    return message('X', noBody);
}

// Sixteen bytes, sent on a connection of their own in place of a start-up message; the process ID
// and secret tell the server which session to interrupt.
std::vector<std::uint8_t> cancelRequestMessage(std::int32_t processID, std::int32_t secret)
{
    return untypedMessage([&](MessageWriter &writer) {
        writer.addInt32(cancelRequestCode);
        writer.addInt32(processID);
        writer.addInt32(secret);
    });
}

// Reads the names the server offers, up to the empty one that closes the list; a list cut short
// gives the names read whole.
std::vector<std::string> saslMechanisms(MessageReader reader)
{
    std::vector<std::string> names;
    while (auto name = reader.readCString()) {
        if (name->empty())
            break;
        names.emplace_back(*name);
    }
    return names;
}

// Valid text is copied byte for byte; only bytes that aren't UTF-8 take the slower lossy decoding.
std::string decodeUTF8Lossy(std::string_view bytes)
{
    if (isValidUTF8(bytes))
        return std::string(bytes);
    return decodeUtf8Lossy(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()));
}

} // namespace pelmar::pg
