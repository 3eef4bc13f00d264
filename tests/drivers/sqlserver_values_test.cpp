// TDS value decoding: one table of cases per type family, read through the real column and value
// readers from packets in memory.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/base/error.h"
#include "drivers/sqlserver/tds_packets.h"
#include "drivers/sqlserver/tds_values.h"

namespace pelmar::tds {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(std::string_view text)
{
    Bytes out;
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

// The payloads as one reply's packets, the last one ending the message.
Bytes reply(const std::vector<Bytes> &payloads)
{
    Bytes out;
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        const std::size_t length = payloads[i].size() + 8;
        Bytes header = {0x04, std::uint8_t(i + 1 == payloads.size() ? 1 : 0), std::uint8_t(length >> 8),
                        std::uint8_t(length), 0, 0, std::uint8_t(i + 1), 0};
        out.insert(out.end(), header.begin(), header.end());
        out.insert(out.end(), payloads[i].begin(), payloads[i].end());
    }
    return out;
}

// A column definition (type code and type information, no name) followed by one value.
TDSResult<DBValue> decodeOne(std::string_view typeInfo, std::string_view value)
{
    Bytes payload = hex("00 00 00 00 00 00");
    const Bytes info = hex(typeInfo), bytes = hex(value);
    payload.insert(payload.end(), info.begin(), info.end());
    payload.insert(payload.end(), bytes.begin(), bytes.end());
    const Bytes packets = reply({payload});
    MemoryPacketSource source(packets);
    TDSReader reader(source);
    auto column = TDSColumn::read(reader, false);
    if (!column)
        return unexpected(column.error());
    auto decoded = column->readValue(reader);
    if (decoded && reader.available() != 0)
        ADD_FAILURE() << "bytes left after " << typeInfo;
    return decoded;
}

struct Case {
    const char *typeInfo;
    const char *value;
    DBValue expected;
};

void check(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        auto decoded = decodeOne(c.typeInfo, c.value);
        ASSERT_TRUE(decoded) << c.typeInfo << " | " << c.value;
        EXPECT_EQ(*decoded, c.expected) << c.typeInfo << " | " << c.value << " gave "
                                        << decoded->stringValue().value_or("NULL");
    }
}

TEST(TDSValuesTest, IntegersFloatsAndBits)
{
    check({
        {"38", "FB FF FF FF", DBValue::number("-5")},
        {"26 01", "01 FF", DBValue::number("255")},
        {"26 02", "02 FF FF", DBValue::number("-1")},
        {"26 08", "00", DBValue::null()},
        {"7F", "00 00 00 00 00 00 00 80", DBValue::number("-9223372036854775808")},
        {"3B", "CD CC CC 3D", DBValue::number("0.10000000149011612")},
        {"6D 08", "08 00 00 00 00 00 00 08 40", DBValue::number("3")},
        {"3E", "00 00 34 26 F5 6B 0C 43", DBValue::number("1e+15")},
        {"32", "01", DBValue::boolean(true)},
        {"68 01", "01 00", DBValue::boolean(false)},
    });
}

TEST(TDSValuesTest, Money)
{
    check({
        {"3C", "FF FF FF FF 68 C5 FF FF", DBValue::number("-1.5000")},
        {"7A", "00 00 00 00", DBValue::number("0.0000")},
        {"6E 08", "08 00 00 00 00 01 00 00 00", DBValue::number("0.0001")},
        {"6E 04", "04 10 27 00 00", DBValue::number("1.0000")},
        {"3C", "00 00 00 80 00 00 00 00", DBValue::number("-922337203685477.5808")},
    });
}

TEST(TDSValuesTest, Decimals)
{
    check({
        {"6A 05 05 02", "05 01 05 00 00 00", DBValue::number("0.05")},
        {"6A 05 05 02", "05 00 00 00 00 00", DBValue::number("0.00")},
        {"6C 05 05 02", "05 00 39 30 00 00", DBValue::number("-123.45")},
        {"6A 11 26 00", "11 01 FF FF FF FF 3F 22 8A 09 7A C4 86 5A A8 4C 3B 4B",
         DBValue::number("99999999999999999999999999999999999999")},
        {"6A 11 26 0A", "11 00 FF FF FF FF 3F 22 8A 09 7A C4 86 5A A8 4C 3B 4B",
         DBValue::number("-9999999999999999999999999999.9999999999")},
        {"6A 05 05 02", "00", DBValue::null()},
    });
}

TEST(TDSValuesTest, GuidByteOrder)
{
    check({
        {"24 10", "10 A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF",
         DBValue::text("A3A2A1A0-A5A4-A7A6-A8A9-AAABACADAEAF")},
        {"24 10", "00", DBValue::null()},
    });
}

TEST(TDSValuesTest, DatetimeTicksAndDates)
{
    check({
        {"3D", "00 00 00 00 2C 01 00 00", DBValue::temporal("1900-01-01 00:00:01.000")},
        {"3D", "00 00 00 00 01 00 00 00", DBValue::temporal("1900-01-01 00:00:00.003")},
        {"6F 08", "08 FF FF FF FF 2B 01 00 00", DBValue::temporal("1899-12-31 00:00:00.997")},
        {"3A", "01 00 3D 00", DBValue::temporal("1900-01-02 01:01:00.000")},
        {"28", "03 00 00 00", DBValue::temporal("0001-01-01")},
        {"28", "03 3A F9 0A", DBValue::temporal("1970-01-01")},
        {"28", "00", DBValue::null()},
        {"29 07", "05 00 00 00 00 00", DBValue::temporal("00:00:00.0000000")},
        {"29 00", "03 4D 0E 00", DBValue::temporal("01:01:01")},
        {"29 03", "04 95 2C B3 02", DBValue::temporal("12:34:56.789")},
        {"29 03", "04 05 00 00 00", DBValue::temporal("00:00:00.005")},
        {"2A 02", "06 96 00 00 3A F9 0A", DBValue::temporal("1970-01-01 00:00:01.50")},
        // What no server sends stays bytes: a scale past seven digits, a day past 9999-12-31.
        {"29 09", "03 01 02 03", DBValue::bytes(hex("01 02 03"))},
        {"2B 00", "08 00 00 00 FF FF FF 00 00", DBValue::bytes(hex("00 00 00 FF FF FF 00 00"))},
    });
}

TEST(TDSValuesTest, DatetimeOffsetShowsLocalTime)
{
    check({
        {"2B 00", "08 A0 8C 00 3A F9 0A A6 FF", DBValue::temporal("1970-01-01 08:30:00 -01:30")},
        {"2B 00", "08 A0 8C 00 3A F9 0A 3C 00", DBValue::temporal("1970-01-01 11:00:00 +01:00")},
        {"2B 00", "08 08 07 00 3A F9 0A C4 FF", DBValue::temporal("1969-12-31 23:30:00 -01:00")},
        {"2B 01", "08 00 00 00 3A F9 0A 00 00", DBValue::temporal("1970-01-01 00:00:00.0 +00:00")},
    });
}

TEST(TDSValuesTest, PLPChunksAndLengths)
{
    const char *nvarcharMax = "E7 FF FF 09 04 D0 00 34";
    check({
        {nvarcharMax, "00 00 00 00 00 00 00 00 00 00 00 00", DBValue::text("")},
        {nvarcharMax, "FF FF FF FF FF FF FF FF", DBValue::null()},
        {nvarcharMax, "FE FF FF FF FF FF FF FF 04 00 00 00 61 00 62 00 02 00 00 00 63 00 02 00 00 00 64 00 00 00 00 00",
         DBValue::text("abcd")},
        {"A5 FF FF", "FE FF FF FF FF FF FF FF 01 00 00 00 FF 00 00 00 00", DBValue::bytes(hex("FF"))},
        {"E7 64 00 09 04 D0 00 34", "00 00", DBValue::text("")},
        {"E7 64 00 09 04 D0 00 34", "FF FF", DBValue::null()},
        {"E7 64 00 09 04 D0 00 34", "04 00 3D D8 00 DE", DBValue::text("\xF0\x9F\x98\x80")},
        {"E7 64 00 09 04 D0 00 34", "02 00 00 D8", DBValue::text("\xEF\xBF\xBD")},
        {"23 10 00 00 00 09 04 D0 00 34 00", "00", DBValue::null()},
        {"23 10 00 00 00 09 04 D0 00 34 00", "10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F "
                                             "00 00 00 00 00 00 00 00 02 00 00 00 68 69",
         DBValue::text("hi")},
        {"62 10 1F 00 00", "06 00 00 00 38 00 07 00 00 00", DBValue::number("7")},
        {"62 10 1F 00 00", "0B 00 00 00 E7 07 08 00 09 04 D0 00 34 68 00", DBValue::text("h")},
        {"62 10 1F 00 00", "03 00 00 00 38 09 07", DBValue::null()},
        {"62 10 1F 00 00", "00 00 00 00", DBValue::null()},
    });
}

DBValue bytesValue(std::string_view hexBytes)
{
    const Bytes bytes = hex(hexBytes);
    return DBValue::bytes(std::span<const std::uint8_t>(bytes));
}

// Character bytes by the code page of the column's collation (its LCID, or its SQL sort id, or
// its UTF-8 flag); bytes that are no character of it come back as bytes, never as empty text.
TEST(TDSValuesTest, CharacterBytesReadByTheCollationsCodePage)
{
    const char *cp1252 = "A7 64 00 09 04 D0 00 34";       // sort id 52, SQL_Latin1_General_CP1
    const char *cp1250 = "A7 64 00 05 04 D0 00 00";       // Czech
    const char *cp1251 = "A7 64 00 19 04 D0 00 00";       // Russian
    const char *cp1251BySort = "A7 64 00 09 04 D0 00 68"; // an English LCID with sort id 104
    const char *cp1253 = "A7 64 00 08 04 D0 00 00";       // Greek
    const char *cp932 = "A7 64 00 11 04 D0 00 00";        // Japanese
    const char *cp936 = "A7 64 00 04 08 D0 00 00";        // Chinese (PRC)
    const char *cp949 = "A7 64 00 12 04 D0 00 00";        // Korean
    const char *cp950 = "A7 64 00 04 04 D0 00 00";        // Chinese (Taiwan)
    const char *utf8 = "A7 64 00 09 04 D0 04 00";         // a _UTF8 collation
    const char *unknown = "A7 64 00 00 00 00 00 00";
    // A text value: its text pointer, a timestamp of eight bytes, then its length and bytes.
    const std::string textValue = "10 " + std::string(48, '0') + " 02 00 00 00 CF F0";
    check({
        {cp1252, "01 00 E9", DBValue::text("\xC3\xA9")},
        {cp1252, "02 00 C3 A9", DBValue::text("\xC3\x83\xC2\xA9")},
        {cp1252, "02 00 80 41",
         DBValue::text("\xE2\x82\xAC"
                       "A")},
        {cp1252, "03 00 80 8A 8E", DBValue::text("€ŠŽ")},
        {cp1252, "02 00 81 E9", bytesValue("81 E9")},
        {cp1252, "00 00", DBValue::text("")},
        {cp1250, "04 00 A3 F3 64 9F", DBValue::text("Łódź")},
        {cp1251, "06 00 CF F0 E8 E2 E5 F2", DBValue::text("Привет")},
        {cp1251BySort, "06 00 CF F0 E8 E2 E5 F2", DBValue::text("Привет")},
        {cp1253, "05 00 C1 E8 DE ED E1", DBValue::text("Αθήνα")},
        {cp932, "04 00 93 FA 96 7B", DBValue::text("日本")},
        {cp932, "01 00 93", bytesValue("93")},
        {cp936, "04 00 D6 D0 CE C4", DBValue::text("中文")},
        {cp949, "04 00 C7 D1 B1 B9", DBValue::text("한국")},
        {cp950, "04 00 A4 A4 A4 E5", DBValue::text("中文")},
        {utf8, "02 00 C3 A9", DBValue::text("\xC3\xA9")},
        {utf8, "01 00 E9", bytesValue("E9")},
        {unknown, "02 00 C3 A9", DBValue::text("\xC3\xA9")},
        {unknown, "01 00 E9", bytesValue("E9")},
        // text (0x23) and a sql_variant of varchar carry the collation too.
        {"23 10 00 00 00 19 04 D0 00 00 00", textValue.c_str(), DBValue::text("Пр")},
        {"62 10 1F 00 00", "0B 00 00 00 A7 07 19 04 D0 00 00 08 00 CF F0", DBValue::text("Пр")},
    });
}

// Every single byte under each code page: one character, or the byte itself shown as bytes;
// never empty text. Windows-1252 leaves exactly 0x81, 0x8D, 0x8F, 0x90 and 0x9D undefined.
TEST(TDSValuesTest, EverySingleByteIsACharacterOrShownAsBytes)
{
    const std::pair<std::uint16_t, const char *> collations[] = {
        {1252, "09 04 D0 00 34"}, {1250, "05 04 D0 00 00"}, {1251, "19 04 D0 00 00"}, {1253, "08 04 D0 00 00"},
        {932, "11 04 D0 00 00"},  {936, "04 08 D0 00 00"},  {949, "12 04 D0 00 00"},  {950, "04 04 D0 00 00"},
    };
    for (const auto &[codePage, collation] : collations) {
        std::size_t asBytes = 0;
        for (int b = 0; b < 256; ++b) {
            const std::string typeInfo = std::string("A7 64 00 ") + collation;
            char value[16];
            std::snprintf(value, sizeof value, "01 00 %02X", b);
            auto decoded = decodeOne(typeInfo, value);
            ASSERT_TRUE(decoded) << codePage << " " << value;
            if (decoded->kind() == DBValueKind::bytes) {
                ++asBytes;
                EXPECT_EQ(*decoded, bytesValue(value + 6)) << codePage << " " << value;
                if (codePage == 1252) {
                    EXPECT_TRUE(b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) << value;
                }
                continue;
            }
            ASSERT_EQ(decoded->kind(), DBValueKind::text) << codePage << " " << value;
            EXPECT_FALSE(decoded->payload().empty()) << codePage << " " << value;
            if (b < 0x80) {
                EXPECT_EQ(decoded->payload(), std::string(1, char(b))) << codePage << " " << value;
            }
        }
        if (codePage == 1252) {
            EXPECT_EQ(asBytes, 5u);
        }
    }
}

TEST(TDSValuesTest, UnknownTypeAndCutRepliesFail)
{
    auto unknown = decodeOne("99", "00");
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().connectionError());
    EXPECT_EQ(unknown.error().connectionError()->kind(), ConnectionError::Kind::unsupported);
    EXPECT_EQ(unknown.error().connectionError()->payload(), "tipo SQL Server 0x99");
    TDSColumn strange;
    strange.type = 0x99;
    EXPECT_EQ(strange.typeName(), "0x99");

    // A bigint split 3 + 5 across packets reads whole; a reply whose last packet ends inside the
    // value is a protocol violation.
    const Bytes split = reply({hex("00 00 00 00 00 00 7F 01 02 03"), hex("04 05 06 07 08")});
    MemoryPacketSource source(split);
    TDSReader reader(source);
    auto column = TDSColumn::read(reader, false);
    ASSERT_TRUE(column);
    auto value = column->readValue(reader);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, DBValue::number("578437695752307201"));

    const Bytes cut = reply({hex("00 00 00 00 00 00 7F 01 02 03")});
    MemoryPacketSource cutSource(cut);
    TDSReader cutReader(cutSource);
    auto cutColumn = TDSColumn::read(cutReader, false);
    ASSERT_TRUE(cutColumn);
    auto failed = cutColumn->readValue(cutReader);
    ASSERT_FALSE(failed);
    EXPECT_EQ(*failed.error().connectionError(), ConnectionError::protocolViolation("TDS"));
}

TEST(TDSValuesTest, LongValuesAreBounded)
{
    // A chunk or a text length past the bound fails before anything is gathered.
    for (const auto &[typeInfo, value] : {
             std::pair<const char *, const char *>{"E7 FF FF 09 04 D0 00 34", "FE FF FF FF FF FF FF FF FF FF FF 7F"},
             {"A5 FF FF", "FE FF FF FF FF FF FF FF 01 00 00 10 00"},
             {"22 10 00 00 00 00", "10 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 00 00 00 00 00 00 00 00 "
                                   "FF FF FF FF"},
         }) {
        auto failed = decodeOne(typeInfo, value);
        ASSERT_FALSE(failed) << typeInfo;
        ASSERT_TRUE(failed.error().connectionError());
        EXPECT_EQ(failed.error().connectionError()->kind(), ConnectionError::Kind::protocolViolation);
        EXPECT_NE(failed.error().connectionError()->payload().find("256 MiB"), std::string::npos);
    }
}

TEST(TDSValuesTest, TypeNames)
{
    struct Name {
        std::uint8_t type;
        int length;
        bool plp;
        const char *name;
    };
    const Name names[] = {
        {0x26, 1, false, "tinyint"}, {0x26, 2, false, "smallint"}, {0x26, 4, false, "int"},
        {0x26, 8, false, "bigint"},  {0x6D, 4, false, "real"},     {0x6D, 8, false, "float"},
        {0x6E, 4, false, "smallmoney"}, {0x6F, 4, false, "smalldatetime"}, {0xE7, 0xFFFF, true, "nvarchar(max)"},
        {0xE7, 100, false, "nvarchar"}, {0xA5, 0xFFFF, true, "varbinary(max)"}, {0x2B, 0, false, "datetimeoffset"},
    };
    for (const Name &n : names) {
        TDSColumn column;
        column.type = n.type;
        column.length = n.length;
        column.isPLP = n.plp;
        EXPECT_EQ(column.typeName(), n.name);
    }
    TDSColumn decimal;
    decimal.type = 0x6A;
    decimal.precision = 18;
    decimal.scale = 2;
    EXPECT_EQ(decimal.typeName(), "decimal(18,2)");
    EXPECT_TRUE(decimal.isNumeric());
    decimal.type = 0x68;
    EXPECT_FALSE(decimal.isNumeric());
    EXPECT_EQ(unsignedDecimalText(Bytes{}), "0");
    EXPECT_EQ(unsignedDecimalTextBigEndian(hex("01 00")), "256");
}

} // namespace
} // namespace pelmar::tds
