// SQL Server packet layer: the bytes of PRELOGIN, the SQL batch, ATTENTION, LOGIN7 and the split
// of long messages, byte for byte.
#include <gtest/gtest.h>

#include "drivers/sqlserver/tds_packets.h"

namespace pelmar::tds {
namespace {

std::vector<std::uint8_t> hex(std::string_view text)
{
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size();) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
        i += 2;
    }
    return out;
}

std::uint16_t le16(const std::vector<std::uint8_t> &bytes, std::size_t at)
{
    return std::uint16_t(bytes[at] | (bytes[at + 1] << 8));
}

TEST(TDSPacketsTest, PreLoginPacketIsByteExact)
{
    const auto payload = preLoginPayload(TLSMode::required);
    EXPECT_EQ(payload, hex("00 00 1A 00 06 01 00 20 00 01 02 00 21 00 01 03 00 22 00 04 04 00 26 00 01 FF "
                           "10 00 00 00 00 00 01 00 00 00 00 00 00"));
    const auto packet = packets(payload, PacketType::preLogin, initialPacketSize);
    ASSERT_EQ(packet.size(), 47u);
    EXPECT_EQ(std::vector<std::uint8_t>(packet.begin(), packet.begin() + 8), hex("12 01 00 2F 00 00 01 00"));
    // Only the ENCRYPTION byte depends on the mode.
    auto plain = preLoginPayload(TLSMode::disabled);
    EXPECT_EQ(plain[32], 0x02);
    plain[32] = 0x01;
    EXPECT_EQ(plain, payload);
}

TEST(TDSPacketsTest, SelectOneBatchAndAttentionAreByteExact)
{
    const auto payload = sqlBatchPayload("SELECT 1", 0);
    EXPECT_EQ(payload, hex("16 00 00 00 12 00 00 00 02 00 00 00 00 00 00 00 00 00 01 00 00 00 "
                           "53 00 45 00 4C 00 45 00 43 00 54 00 20 00 31 00"));
    const auto inTransaction = sqlBatchPayload("", 0x0102030405060708ULL);
    EXPECT_EQ(inTransaction, hex("16 00 00 00 12 00 00 00 02 00 08 07 06 05 04 03 02 01 01 00 00 00"));
    const auto attention = attentionPacket();
    EXPECT_EQ(std::vector<std::uint8_t>(attention.begin(), attention.end()), hex("06 01 00 08 00 00 01 00"));
}

TEST(TDSPacketsTest, MessagesSplitAtThePacketSize)
{
    struct Case {
        std::size_t payload;
        int packetSize;
        std::vector<std::size_t> chunks;
    };
    const Case cases[] = {
        {5000, 4096, {4088, 912}},
        {0, 4096, {0}},
        {4088, 4096, {4088}},
        {16000, 8000, {7992, 7992, 16}},
    };
    for (const Case &c : cases) {
        std::vector<std::uint8_t> payload(c.payload);
        for (std::size_t i = 0; i < payload.size(); ++i)
            payload[i] = static_cast<std::uint8_t>(i * 7);
        const auto bytes = packets(payload, PacketType::sqlBatch, c.packetSize);
        std::size_t at = 0;
        std::vector<std::uint8_t> joined;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            ASSERT_LE(at + 8, bytes.size());
            const std::size_t length = (std::size_t(bytes[at + 2]) << 8) | bytes[at + 3];
            EXPECT_EQ(bytes[at], 0x01);
            EXPECT_EQ(bytes[at + 1], i + 1 == c.chunks.size() ? 0x01 : 0x00) << c.payload << " packet " << i;
            EXPECT_EQ(length, c.chunks[i] + 8);
            EXPECT_EQ(bytes[at + 6], i + 1);
            joined.insert(joined.end(), bytes.begin() + long(at + 8), bytes.begin() + long(at + length));
            at += length;
        }
        EXPECT_EQ(at, bytes.size());
        EXPECT_EQ(joined, payload);
    }
}

TEST(TDSPacketsTest, HandshakeFramingWrapsAndUnwrapsPreLoginPackets)
{
    HandshakeFraming framing;
    std::vector<std::uint8_t> flight(5000, 0xAB);
    const auto wrapped = framing.wrap(flight);
    ASSERT_EQ(wrapped.size(), 5016u);
    EXPECT_EQ(std::vector<std::uint8_t>(wrapped.begin(), wrapped.begin() + 8), hex("12 00 10 00 00 00 01 00"));
    EXPECT_EQ(std::vector<std::uint8_t>(wrapped.begin() + 4096, wrapped.begin() + 4104), hex("12 01 03 98 00 00 02 00"));
    EXPECT_TRUE(framing.wrap({}).empty());

    // The server's flight, cut across reads at awkward places, comes out whole and in order.
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    for (std::size_t cut : {3, 9, 4100, 5000, 5016}) {
        framing.unwrap(std::span(wrapped).subspan(at, cut - at), out);
        at = cut;
    }
    EXPECT_EQ(out, flight);
    const std::vector<std::uint8_t> tail = {0x17, 0x03, 0x03};
    framing.unwrap(tail, out);
    EXPECT_EQ(framing.takePending(), tail);
}

TEST(TDSPacketsTest, PreLoginAnswerDecidesTLS)
{
    const auto reply = [](std::uint8_t answer) {
        return std::vector<std::uint8_t>{0x00, 0x00, 0x0B, 0x00, 0x06, 0x01, 0x00, 0x11, 0x00, 0x01, 0xFF,
                                         0x10, 0x00, 0x00, 0x00, 0x00, 0x00, answer};
    };
    EXPECT_EQ(encryptionAnswer(reply(0x03)), 0x03);
    EXPECT_EQ(encryptionAnswer(std::vector<std::uint8_t>{0xFF}), 0x02);
    struct Case {
        TLSMode mode;
        std::uint8_t answer;
        TLSDecision decision;
    };
    const Case cases[] = {
        {TLSMode::disabled, 0x00, TLSDecision::plaintext},     {TLSMode::disabled, 0x02, TLSDecision::plaintext},
        {TLSMode::disabled, 0x03, TLSDecision::unverified},    {TLSMode::disabled, 0x01, TLSDecision::unverified},
        {TLSMode::preferred, 0x02, TLSDecision::plaintext},    {TLSMode::preferred, 0x01, TLSDecision::asConfigured},
        {TLSMode::preferred, 0x03, TLSDecision::asConfigured}, {TLSMode::preferred, 0x00, TLSDecision::asConfigured},
        {TLSMode::required, 0x02, TLSDecision::refused},       {TLSMode::required, 0x01, TLSDecision::asConfigured},
        {TLSMode::verifyFull, 0x02, TLSDecision::refused},     {TLSMode::verifyFull, 0x00, TLSDecision::asConfigured},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decideTLS(c.mode, c.answer), c.decision) << int(c.mode) << " " << int(c.answer);
}

TEST(TDSPacketsTest, LoginMessageLaysOutItsFields)
{
    LoginFields fields;
    fields.hostName = "host";
    fields.userName = "sa";
    fields.password = "";
    fields.appName = "Pelmar";
    fields.serverName = "db";
    fields.clientLibrary = "Pelmar";
    fields.processID = 77;
    auto message = login7Message(fields);
    ASSERT_TRUE(message);
    const auto &m = *message;
    const std::uint32_t total = m[0] | (m[1] << 8) | (m[2] << 16) | (std::uint32_t(m[3]) << 24);
    EXPECT_EQ(total, m.size());
    EXPECT_EQ(std::vector<std::uint8_t>(m.begin() + 4, m.begin() + 8), hex("04 00 00 74"));
    EXPECT_EQ(m[24], 0xE0);
    EXPECT_EQ(m[25], 0x03);
    EXPECT_EQ(le16(m, 36), 94);
    // No password and no database: offset 0, length 0.
    EXPECT_EQ(le16(m, 44), 0);
    EXPECT_EQ(le16(m, 46), 0);
    EXPECT_EQ(le16(m, 68), 0);
    EXPECT_EQ(le16(m, 70), 0);
    for (std::size_t slot : {78u, 82u, 86u})
        EXPECT_EQ(le16(m, slot), m.size());
    EXPECT_EQ(le16(m, 50), 6);

    EXPECT_EQ(scrambledPassword("a"), hex("B3 A5"));

    LoginFields huge = fields;
    huge.password = std::string(40000, 'p');
    auto refused = login7Message(huge);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ConnectionError::Kind::unsupported);
}

TEST(TDSPacketsTest, ClientHostNameIsCutTo128Characters)
{
    EXPECT_LE(utf16le(clientHostName()).size(), 256u);
    EXPECT_EQ(acceptedPacketSize(511), std::nullopt);
    EXPECT_EQ(acceptedPacketSize(4096), 4096);
    EXPECT_EQ(acceptedPacketSize(70000), largestPacketSize);
}

} // namespace
} // namespace pelmar::tds
