// PostgreSQL message framing, error fields, the start-up and query messages, MD5, SCRAM and the
// UTF-8 decoding of cells: byte-level behaviour without a server.
#include "drivers/postgres/pg_auth.h"
#include "drivers/postgres/pg_protocol.h"
#include "drivers/postgres/pg_types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include <sys/mman.h>

using namespace pelmar;
using namespace pelmar::pg;
using namespace std::string_literals;

namespace {

std::string asText(const std::vector<std::uint8_t> &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

std::string int32(std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string str(std::string_view text)
{
    return std::string(text) + '\0';
}

// `size` zero bytes of address space the test never writes: a statement's text or name as long as
// the server's limit without a gigabyte of memory behind it (only read pages would be mapped).
class UntouchedBytes {
public:
    explicit UntouchedBytes(std::size_t size)
        : m_size(size), m_at(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0))
    {
    }
    ~UntouchedBytes()
    {
        if (m_at != MAP_FAILED)
            ::munmap(m_at, m_size);
    }
    UntouchedBytes(const UntouchedBytes &) = delete;
    UntouchedBytes &operator=(const UntouchedBytes &) = delete;
    bool mapped() const { return m_at != MAP_FAILED; }
    std::string_view view() const { return {static_cast<const char *>(m_at), m_size}; }

private:
    std::size_t m_size;
    void *m_at;
};

} // namespace

TEST(PostgresProtocol, ReaderNeverMovesPastTheEnd)
{
    std::string body = int32(7) + "ab";
    MessageReader reader(body);
    EXPECT_EQ(reader.readInt32(), 7);
    EXPECT_FALSE(reader.readInt32());
    EXPECT_FALSE(reader.readCString()); // "ab" has no 0 byte
    EXPECT_FALSE(reader.readBytes(3));
    EXPECT_EQ(reader.remaining(), 2u); // failed reads consume nothing
    EXPECT_EQ(reader.readInt16(), ('a' << 8) | 'b');
    EXPECT_FALSE(reader.readByte());
    EXPECT_FALSE(reader.skip(1));
    EXPECT_TRUE(reader.atEnd());
}

TEST(PostgresProtocol, ErrorResponseFields)
{
    struct Case {
        std::string body;
        DatabaseError expected;
    };
    std::vector<Case> cases = {
        {"SERROR\0"
         "C42601\0"
         "Msyntax error\0"
         "P15\0"
         "Dthe detail\0"
         "Hthe hint\0"
         "\0"s,
         {"syntax error", "42601", "the detail", "the hint", 15}},
        // later field replaces the earlier one; unknown fields are dropped
        {"Mfirst\0"
         "Msecond\0"
         "tsome_table\0"
         "\0"s,
         {"second", {}, {}, {}, {}}},
        // no message
        {"C28P01\0"
         "\0"s,
         {"Errore sconosciuto", "28P01", {}, {}, {}}},
        // a value without its 0 byte is dropped
        {"Mkept\0"
         "Dcut"s,
         {"kept", {}, {}, {}, {}}},
        {"Mx\0"
         "P+7\0"s,
         {"x", {}, {}, {}, 7}},
        {"Mx\0"
         "P-3\0"s,
         {"x", {}, {}, {}, -3}},
        {"Mx\0"
         "Pabc\0"s,
         {"x", {}, {}, {}, {}}},
        {"Mx\0"
         "P\0"s,
         {"x", {}, {}, {}, {}}},
        {"Mx\0"
         "P12x\0"s,
         {"x", {}, {}, {}, {}}},
        {""s, {"Errore sconosciuto", {}, {}, {}, {}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(databaseError(errorFields(c.body)), c.expected) << c.body;
}

TEST(PostgresProtocol, NoticeText)
{
    EXPECT_EQ(noticeText(errorFields("SAVVISO\0VWARNING\0Mcareful\0\0"s)), "WARNING: careful");
    EXPECT_EQ(noticeText(errorFields("SAVVISO\0Mcareful\0\0"s)), "AVVISO: careful");
    EXPECT_EQ(noticeText(errorFields("Mcareful\0\0"s)), "NOTICE: careful");
    EXPECT_EQ(noticeText(errorFields("VINFO\0\0"s)), "INFO: ");
}

TEST(PostgresProtocol, ParameterStatus)
{
    auto status = parameterStatus("server_version\0"
                                  "15.2\0"s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->first, "server_version");
    EXPECT_EQ(status->second, "15.2");
    EXPECT_FALSE(parameterStatus("server_version\0"
                                 "15.2"s));
    EXPECT_FALSE(parameterStatus("name"s));
}

TEST(PostgresProtocol, StartupMessageBytes)
{
    std::string params = str("user") + str("bob") + str("database") + str("bob") + str("application_name") +
                         str("Pelmar") + str("client_encoding") + str("UTF8") + str("DateStyle") + str("ISO, YMD");
    std::string body = int32(196608) + params + '\0';
    EXPECT_EQ(asText(startupMessage({"bob", "", false})), int32(int(body.size()) + 4) + body);

    std::string readOnly = int32(196608) + str("user") + str("bob") + str("database") + str("shop") +
                           str("application_name") + str("Pelmar") + str("client_encoding") + str("UTF8") +
                           str("DateStyle") + str("ISO, YMD") + str("default_transaction_read_only") + str("on") + '\0';
    EXPECT_EQ(asText(startupMessage({"bob", "shop", true})), int32(int(readOnly.size()) + 4) + readOnly);
}

TEST(PostgresProtocol, FrontendMessageBytes)
{
    EXPECT_EQ(asText(sslRequestMessage()), int32(8) + int32(80877103));
    EXPECT_EQ(asText(cancelRequestMessage(4242, -7)), int32(16) + int32(80877102) + int32(4242) + int32(-7));
    EXPECT_EQ(asText(terminateMessage()), "X" + int32(4));
    EXPECT_EQ(asText(queryMessage("SELECT 1")), "Q" + int32(13) + str("SELECT 1"));
    EXPECT_EQ(asText(passwordMessage("pw")), "p" + int32(7) + str("pw"));
    EXPECT_EQ(asText(saslInitialResponse("SCRAM-SHA-256", "n,,n=,r=x")),
              "p" + int32(4 + 14 + 4 + 9) + str("SCRAM-SHA-256") + int32(9) + "n,,n=,r=x");
    EXPECT_EQ(asText(saslResponse("c=biws")), "p" + int32(10) + "c=biws");
    EXPECT_EQ(asText(copyFailMessage("no")), "f" + int32(7) + str("no"));

    std::string expected = "P" + int32(4 + 1 + 9 + 2) + '\0' + str("SELECT 1") + std::string(2, '\0') + //
                           "B" + int32(4 + 1 + 1 + 6) + std::string(8, '\0') +                          //
                           "D" + int32(6) + "P" + '\0' +                                                //
                           "E" + int32(9) + '\0' + int32(0) +                                           //
                           "S" + int32(4);
    EXPECT_EQ(asText(extendedQueryMessages("SELECT 1")), expected);

    // With a row limit the Execute carries it and the unnamed portal is closed before the Sync.
    std::string limited = "P" + int32(4 + 1 + 9 + 2) + '\0' + str("SELECT 1") + std::string(2, '\0') + //
                          "B" + int32(4 + 1 + 1 + 6) + std::string(8, '\0') +                          //
                          "D" + int32(6) + "P" + '\0' +                                                //
                          "E" + int32(9) + '\0' + int32(1001) +                                        //
                          "C" + int32(6) + "P" + '\0' +                                                //
                          "S" + int32(4);
    EXPECT_EQ(asText(extendedQueryMessages("SELECT 1", 1001)), limited);

    // A named statement with a value: parsed under its name and bound by it, the value in text;
    // prepared before, bound alone; without a Sync, its transaction goes on.
    const std::vector<std::string> values{"t1"};
    const std::string bind = "B" + int32(4 + 1 + 3 + 2 + 2 + 4 + 2 + 2) + '\0' + str("ab") + std::string(2, '\0') +
                             std::string(1, '\0') + '\1' + int32(2) + "t1" + std::string(2, '\0');
    const std::string rest = "D" + int32(6) + "P" + '\0' + "E" + int32(9) + '\0' + int32(0);
    const std::string parse = "P" + int32(4 + 3 + 10 + 2) + str("ab") + str("SELECT $1") + std::string(2, '\0');
    EXPECT_EQ(asText(statementMessages({"ab", "SELECT $1", false, values, 0, true})),
              parse + bind + rest + "S" + int32(4));
    EXPECT_EQ(asText(statementMessages({"ab", "SELECT $1", true, values, 0, true})), bind + rest + "S" + int32(4));
    EXPECT_EQ(asText(statementMessages({"ab", "SELECT $1", true, values, 0, false})), bind + rest);
}

// The server reads a message of up to largestMessageLength bytes, its length word included: one
// that long is framed with its exact length; one byte longer, it is taken out of the buffer whole
// (the message before it stays), where its length would have made the server drop the connection.
TEST(PostgresProtocol, MessageLengthBoundedByWhatTheServerReads)
{
    const std::string chunk(std::size_t(1) << 20, 'x');
    const std::string sync = "S" + int32(4);
    for (const std::size_t over : {std::size_t(0), std::size_t(1)}) {
        SCOPED_TRACE(over);
        MessageWriter writer(sync.size() + 1 + largestMessageLength + over);
        writer.begin('S');
        ASSERT_TRUE(writer.finish());
        writer.begin('Q');
        for (std::size_t left = largestMessageLength - 4 + over; left > 0;) {
            const std::size_t bytes = std::min(left, chunk.size());
            writer.addBytes(std::string_view(chunk).substr(0, bytes));
            left -= bytes;
        }
        EXPECT_EQ(writer.finish(), over == 0);
        EXPECT_EQ(writer.tooLong(), over != 0);
        const std::vector<std::uint8_t> bytes = writer.take();
        if (over == 0) {
            ASSERT_EQ(bytes.size(), sync.size() + 1 + largestMessageLength);
            EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 10), sync + "Q" + int32(0x3FFFFFFE));
        } else {
            ASSERT_EQ(bytes.size(), sync.size());
            EXPECT_EQ(asText(bytes), sync);
        }
    }
}

// A statement's Parse and Bind are each bounded by what the server reads: when either would pass
// it by one byte, counting the name, the text, every value and every value's length word, the
// statement yields no bytes at all, so nothing of it reaches the server and the connection goes
// on; one byte shorter, it is framed whole, the message at the bound with its length word equal to
// it. The Bind carries the values (a value only the session's own statements send, which no
// server reply can make this long): the real server is never asked.
TEST(PostgresProtocol, StatementPastTheMessageLimitYieldsNothing)
{
    const std::size_t limit = largestMessageLength;
    // Parse: the length word, the name and the text with their 0 bytes, the count of types.
    // Bind: the length word, the portal's and the name's 0 bytes... 12 bytes besides the name and
    // each value with its length word.
    const UntouchedBytes longText(limit - 7), longName(limit - 15), longPreparedName(limit - 16);
    ASSERT_TRUE(longText.mapped() && longName.mapped() && longPreparedName.mapped());
    struct Case {
        const char *name;
        std::string_view statementName;
        std::string_view sql;
        bool prepared;
        std::vector<std::size_t> valueSizes;
        // The messages framed one byte short of the bound, the one at the bound first.
        std::string atTheBound;
    };
    const Case cases[] = {
        {"a value one byte past in the Bind", "", "SELECT $1", false, {limit - 15}, "B PBDES"},
        {"two values past only with their length words", "", "SELECT $1, $2", false,
         {(limit - 19) / 2, limit - 19 - (limit - 19) / 2}, "B PBDES"},
        {"a prepared statement's name in its Bind", longPreparedName.view(), "SELECT $1", true, {1}, "B BDES"},
        {"the text in the Parse", "", longText.view(), false, {}, "P PBDES"},
        {"the name in the Parse, which its Bind would fit", longName.view(), "SELECT 1", false, {}, "P PBDES"},
    };
    // Each message's type byte, and the length word of the one of type `bounded`.
    const auto framing = [](const std::vector<std::uint8_t> &bytes, char bounded, std::size_t &length) {
        std::string types;
        for (std::size_t at = 0; at + 5 <= bytes.size();) {
            const std::size_t word = std::size_t(bytes[at + 1]) << 24 | std::size_t(bytes[at + 2]) << 16 |
                                     std::size_t(bytes[at + 3]) << 8 | bytes[at + 4];
            types += char(bytes[at]);
            if (bytes[at] == bounded)
                length = word;
            at += 1 + word;
        }
        return types;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> values;
        for (const std::size_t size : c.valueSizes)
            values.emplace_back(size, 'v');
        for (const bool sync : {true, false})
            EXPECT_TRUE(statementMessages({c.statementName, c.sql, c.prepared, values, 0, sync}).empty());
        EXPECT_TRUE(statementMessages({c.statementName, c.sql, c.prepared, values, 1000, true}).empty());

        // The part past the bound one byte shorter: the last value, or the long name or text.
        std::string_view statementName = c.statementName, sql = c.sql;
        if (statementName.size() > 1000)
            statementName.remove_suffix(1);
        else if (sql.size() > 1000)
            sql.remove_suffix(1);
        else
            values.back().pop_back();
        std::size_t length = 0;
        const std::vector<std::uint8_t> framed = statementMessages({statementName, sql, c.prepared, values, 0, true});
        EXPECT_EQ(framing(framed, c.atTheBound[0], length), c.atTheBound.substr(2));
        EXPECT_EQ(length, limit);
    }
}

TEST(PostgresProtocol, SASLMechanismList)
{
    using List = std::vector<std::string>;
    EXPECT_EQ(saslMechanisms(MessageReader("SCRAM-SHA-256-PLUS\0SCRAM-SHA-256\0\0"s)),
              (List{"SCRAM-SHA-256-PLUS", "SCRAM-SHA-256"}));
    EXPECT_EQ(saslMechanisms(MessageReader("SCRAM-SHA-256\0"s)), (List{"SCRAM-SHA-256"}));
    EXPECT_EQ(saslMechanisms(MessageReader("A\0B"s)), (List{"A"}));
    EXPECT_EQ(saslMechanisms(MessageReader(""s)), List{});
}

TEST(PostgresAuth, MD5Answer)
{
    // Expected values computed independently (Python hashlib).
    EXPECT_EQ(md5PasswordAnswer("secret", "bob", "\x01\x02\x03\x04").valueOr(""),
              "md5f21dfe33ff3a9e03dbc3e008251fe5cc");
    EXPECT_EQ(md5PasswordAnswer("pw", "", "").valueOr(""), "md5d7fe7a84e8373b67aec2832ca6f9d477");
}

TEST(PostgresAuth, SCRAMFollowsTheRFC7677Example)
{
    SCRAM scram("pencil", "rOprNGfwEbeRWgbNEkqO", "user");
    EXPECT_EQ(scram.clientFirstMessage(), "n,,n=user,r=rOprNGfwEbeRWgbNEkqO");
    auto final =
        scram.clientFinal("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096");
    ASSERT_TRUE(final);
    EXPECT_EQ(
        *final,
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=");
    EXPECT_TRUE(scram.verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
    EXPECT_FALSE(scram.verify("v=7rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="));
    EXPECT_FALSE(scram.verify("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4"));
    EXPECT_FALSE(scram.verify("e=invalid-proof"));
    EXPECT_FALSE(scram.verify(""));
}

TEST(PostgresAuth, SCRAMRefusesABadServerFirst)
{
    const std::string nonce = "abcdefghijklmnopqrstuvwx";
    struct Case {
        std::string serverFirst;
        bool accepted;
    };
    std::vector<Case> cases = {
        {"r=" + nonce + "SERVER,s=c2FsdA==,i=4096", true},
        {"r=" + nonce + "SERVER,s=c2FsdA==,i=+4096", true},
        {"extra,r=" + nonce + "S,s=c2FsdA==,i=1", true},
        {"r=zz" + nonce + ",s=c2FsdA==,i=4096", false},             // nonce not ours
        {"r=" + nonce.substr(0, 10) + ",s=c2FsdA==,i=4096", false}, // shorter than ours
        {"s=c2FsdA==,i=4096", false},
        {"r=" + nonce + "S,s=c2Fsd!==,i=4096", false}, // salt not base64
        {"r=" + nonce + "S,s=c2FsdA=,i=4096", false},
        {"r=" + nonce + "S,i=4096", false},
        {"r=" + nonce + "S,s=c2FsdA==,i=", false},
        {"r=" + nonce + "S,s=c2FsdA==,i=-1", false},
        {"r=" + nonce + "S,s=c2FsdA==,i=4k", false},
        {"r=" + nonce + "S,s=c2FsdA==", false},
        {"r=" + nonce + "S,s=c2FsdA==,i=0", false},
        // iteration counts beyond the cap would keep the client computing for minutes
        {"r=" + nonce + "S,s=c2FsdA==,i=4294967295", false},
        {"r=" + nonce + "S,s=c2FsdA==,i=" + std::to_string(maxSCRAMIterations + 1), false},
        {"r=" + nonce + "S,s=c2FsdA==,i=99999999999999999999", false},
    };
    for (const auto &c : cases) {
        SCRAM scram("pw", nonce);
        EXPECT_EQ(scram.clientFinal(c.serverFirst).has_value(), c.accepted) << c.serverFirst;
        if (!c.accepted) {
            EXPECT_FALSE(scram.verify("v=AAAA")) << c.serverFirst;
        }
    }
}

TEST(PostgresAuth, NonceAndBase64)
{
    auto a = SCRAM::randomNonce(), b = SCRAM::randomNonce();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 24u);
    EXPECT_NE(*a, *b);
    EXPECT_EQ(base64Decode(*a)->size(), 18u);
    for (std::string bytes : {""s, "a"s, "ab"s, "abc"s, "\xff\x00\x10"s})
        EXPECT_EQ(base64Decode(base64Encode(bytes)), bytes);
    EXPECT_EQ(base64Encode("n,,"), "biws");
    for (std::string bad : {"a"s, "abc"s, "ab=c"s, "a==="s, "ab c"s})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    auto attributes = scramAttributes("r=a=b,junk,s=1,r=c");
    EXPECT_EQ(attributes.at("r"), "c");
    EXPECT_EQ(attributes.at("s"), "1");
    EXPECT_EQ(attributes.size(), 2u);
}

TEST(PostgresProtocol, UTF8DecodingReplacesInvalidSequences)
{
    struct Case {
        std::string bytes;
        std::string expected;
    };
    const std::string r = "\xEF\xBF\xBD";
    std::vector<Case> cases = {
        {"plain ascii text longer than eight", "plain ascii text longer than eight"},
        {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC3", r},
        {"\xE2\x82", r}, // truncated sequence: one replacement
        {"\xE2\x82z", r + "z"},
        {"\xC0\xAF", r + r},         // overlong
        {"\xED\xA0\x80", r + r + r}, // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},
        {"12345678\x80", "12345678" + r},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decodeUTF8Lossy(c.bytes), c.expected) << c.bytes;
        EXPECT_EQ(isValidUTF8(c.bytes), c.bytes == c.expected) << c.bytes;
    }
}

TEST(PostgresProtocol, CellTypingByOID)
{
    const std::uint8_t twoBytes[] = {10, 11};
    struct Case {
        std::string text;
        std::uint32_t oid;
        DBValue expected;
    };
    std::vector<Case> cases = {
        {"t", 16, DBValue::boolean(true)},
        {"f", 16, DBValue::boolean(false)},
        {"\\x0a0B", 17, DBValue::bytes(std::span<const std::uint8_t>(twoBytes))},
        {"\\x", 17, DBValue::bytes(std::span<const std::uint8_t>())},
        {"\\x0a0", 17, DBValue::text("\\x0a0")},     // odd number of digits
        {"\\012abc", 17, DBValue::text("\\012abc")}, // escape format
        {"\\xzz", 17, DBValue::text("\\xzz")},
        {"{\"a\":1}", 114, DBValue::json("{\"a\":1}")},
        {"[]", 3802, DBValue::json("[]")},
        {"-1.50", 1700, DBValue::number("-1.50")},
        {"$1.00", 790, DBValue::number("$1.00")},
        {"1 day", 1186, DBValue::temporal("1 day")},
        {"12:00:00+02", 1266, DBValue::temporal("12:00:00+02")},
        {"x\xff", 25, DBValue::text("x\xEF\xBF\xBD")},
        {"anything", 999999, DBValue::text("anything")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(cellValue(c.text, c.oid), c.expected) << c.text << " / " << c.oid;
}
