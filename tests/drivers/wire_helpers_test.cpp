// The read buffer's integer and text reads, lossy UTF-8, DER key bodies and number texts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drivers/common/der_key.h"
#include "drivers/common/number_text.h"
#include "drivers/wire/byte_buffer.h"

namespace pelmar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks an in-memory buffer and a set of conversion functions against fixed inputs, with no
// socket, file or state shared between the tests. The buffer test depends on its own order: reads
// follow the writes one for one with the same byte order, and a read that lacks bytes must leave
// the reader where it was. The tests after it compare inputs with expected results, mostly from
// tables, and an absent optional stands for input that must be refused. Valid DER keys are built
// from small nested pieces, so their length bytes follow from the content.
TEST(ByteBuffer, ReadsWhatWasWrittenInBothByteOrders)
{
    ByteBuffer buffer;
    buffer.writeU8(0xAB);
    buffer.writeU16(0x1234);
    buffer.writeU16(0x1234, ByteOrder::little);
    buffer.writeU24(0x0A0B0C, ByteOrder::little);
    buffer.writeI32(-2);
    buffer.writeU64(0x0102030405060708ULL, ByteOrder::little);
    buffer.writeNullTerminatedString("caf\xC3\xA9");
    buffer.writeString("tail");
    // Reads at an absolute index and leaves the reader alone, so readU8 below still gets byte 0.
    // Index 1 holds 12 34; index 3 holds the little-endian 34 12, which read big-endian gives
    // 0x3412.
    EXPECT_EQ(buffer.getU16(1), 0x1234);
    EXPECT_EQ(buffer.getU16(3), 0x3412);
    EXPECT_EQ(buffer.readU8(), 0xAB);
    EXPECT_EQ(buffer.readU16(), 0x1234);
    EXPECT_EQ(buffer.readU16(ByteOrder::little), 0x1234);
    EXPECT_EQ(buffer.readU24(ByteOrder::little), 0x0A0B0Cu);
    EXPECT_EQ(buffer.readI32(), -2);
    EXPECT_EQ(buffer.readU64(ByteOrder::little), 0x0102030405060708ULL);
    EXPECT_EQ(buffer.readNullTerminatedString(), "caf\xC3\xA9");
    // Too few bytes: absent, and nothing consumed.
    EXPECT_EQ(buffer.readU64(), std::nullopt);
    // The four bytes left are "tail" without a zero byte, so there is no terminator to find and
    // the reader must stay in front of them.
    EXPECT_EQ(buffer.readNullTerminatedString(), std::nullopt);
    EXPECT_EQ(buffer.readableBytes(), 4u);
    EXPECT_EQ(buffer.readString(4), "tail");
    EXPECT_EQ(buffer.readU8(), std::nullopt);

    ByteBuffer message;
    message.writeU8('Q');
    message.writeU32(0);
    message.writeNullTerminatedString("SELECT 1");
    // The length is patched in after the body is written, and leaves out the type byte: 1 + 4 + 9
    // bytes put the writer at 14, so 13 is stored at index 1.
    message.setU32(1, static_cast<std::uint32_t>(message.writerIndex() - 1));
    EXPECT_EQ(message.getU32(1), 13u);
    // Steps over the type byte and the four length bytes. Discarding then moves the text to the
    // front, which is why the reader index is 0 again.
    message.skip(5);
    message.discardReadBytes();
    EXPECT_EQ(message.readerIndex(), 0u);
    EXPECT_EQ(message.readNullTerminatedString(), "SELECT 1");
}

TEST(ByteBuffer, LossyUtf8ReplacesEveryBrokenSequence)
{
    // U+FFFD, the replacement character, as its three UTF-8 bytes.
    const std::string r = "\xEF\xBF\xBD";
    // The literal with \xFF is split before "b" because b is a hex digit and would be taken into
    // the escape. Expected counts differ by kind: a valid start cut short gives one replacement,
    // while the over-long, surrogate and too-large forms give one per byte.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"plain", "plain"},
        {"\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xC3", r}, // cut short at the end
        {"\xE2\x82"
         "x",
         r + "x"},                           // a broken sequence is one replacement
        {"\xC0\xAF", r + r},                 // over-long form
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // above U+10FFFF
    };
    for (const auto &[input, expected] : cases) {
        const Bytes bytes(input.begin(), input.end());
        EXPECT_EQ(decodeUtf8Lossy(bytes), expected) << input;
    }
}

TEST(DERKey, HeaderLengths)
{
    struct Case {
        Bytes bytes;
        std::uint8_t tag;
        std::optional<std::size_t> length;
    };
    // Long form: 0x81 announces one length byte, and 0x80 is 128. The resize adds 128 zero bytes
    // of content; the same three bytes without them are a refused case below.
    Bytes long128{0x30, 0x81, 0x80};
    long128.resize(3 + 128);
    const std::vector<Case> cases{
        {{0x30, 0x02, 0xAA, 0xBB}, 0x30, 2},
        {long128, 0x30, 128},
        {{0x30, 0x81, 0x80}, 0x30, std::nullopt},          // content past the end
        {{0x30, 0x80, 0x00, 0x00}, 0x30, std::nullopt},    // indefinite
        {{0x30, 0x85, 1, 0, 0, 0, 0}, 0x30, std::nullopt}, // five length bytes
        {{0x30, 0x82, 0x01}, 0x30, std::nullopt},          // length bytes missing
        {{0x02, 0x01, 0x00}, 0x30, std::nullopt},          // another tag
        {{}, 0x30, std::nullopt},
    };
    for (const Case &c : cases) {
        DERCursor cursor{c.bytes};
        EXPECT_EQ(derHeader(cursor, c.tag), c.length);
        if (c.length) {
            // After a good header the cursor stands on the first content byte: for long128 that is
            // 131 - 128 = 3.
            EXPECT_EQ(cursor.position, c.bytes.size() - *c.length);
        }
    }
}

TEST(DERKey, InnerKeyBodies)
{
    // A sequence holding a one-byte object identifier, enough to stand where a key's algorithm is
    // expected.
    const Bytes algorithm{0x30, 0x03, 0x06, 0x01, 0x2A};
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &part : parts)
            out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // Writes the length as one short-form byte, so the content must stay below 128 bytes.
    auto sequence = [](const Bytes &content) {
        Bytes out{0x30, static_cast<std::uint8_t>(content.size())};
        out.insert(out.end(), content.begin(), content.end());
        return out;
    };
    // Version integer, algorithm, then an octet string of length 3 whose content is the expected
    // body.
    const Bytes pkcs8 = sequence(concat({{0x02, 0x01, 0x00}, algorithm, {0x04, 0x03, 0xDE, 0xAD, 0x01}}));
    EXPECT_EQ(derPrivateKeyBody(pkcs8), (Bytes{0xDE, 0xAD, 0x01}));
    // The element after the octet string, A0 00, stands for optional attributes and must not
    // change the body.
    const Bytes trailing = sequence(concat({{0x02, 0x01, 0x00}, algorithm, {0x04, 0x01, 0x07}, {0xA0, 0x00}}));
    EXPECT_EQ(derPrivateKeyBody(trailing), (Bytes{0x07}));
    EXPECT_EQ(derPrivateKeyBody(sequence(concat({{0x02, 0x01, 0x00}, algorithm}))), std::nullopt);

    // A bit string starts with a count of unused bits. Its length 4 covers that zero byte and
    // three key bytes, and the body is the three without the count.
    const Bytes spki = sequence(concat({algorithm, {0x03, 0x04, 0x00, 0x30, 0x01, 0x02}}));
    EXPECT_EQ(derPublicKeyBody(spki), (Bytes{0x30, 0x01, 0x02}));
    // Length 1 leaves room for the unused-bits count and no key, which counts as absent rather
    // than as an empty body.
    EXPECT_EQ(derPublicKeyBody(sequence(concat({algorithm, {0x03, 0x01, 0x00}}))), std::nullopt);
    // A private key has the version integer where a public key has its algorithm sequence, so it
    // must be refused.
    EXPECT_EQ(derPublicKeyBody(pkcs8), std::nullopt);
}

TEST(NumberText, IntegersDoublesAndDecimals)
{
    // Whole numbers keep plain digits up to fifteen places; 1e15 is the first here to switch to an
    // exponent.
    const std::vector<std::pair<double, std::string>> numbers{
        {42, "42"},
        {-7, "-7"},
        {-0.0, "-0"}, // the sign a float column stores
        {999999999999999.0, "999999999999999"},
        {1e15, "1e+15"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
    };
    for (const auto &[value, text] : numbers)
        EXPECT_EQ(numberText(value), text);

    // The scale counts digits after the point, and short numbers are padded with zeros: "5" at
    // scale 3 becomes "0.005". A scale of zero or below leaves the digits as they are.
    const std::vector<std::tuple<std::string, int, std::string>> decimals{
        {"12345", 2, "123.45"}, {"5", 3, "0.005"}, {"0", 2, "0.00"},
        {"123", 3, "0.123"},    {"123", 0, "123"}, {"123", -1, "123"},
    };
    for (const auto &[digits, scale, text] : decimals)
        EXPECT_EQ(decimalText(digits, scale), text) << digits << " " << scale;
}

} // namespace
} // namespace pelmar
