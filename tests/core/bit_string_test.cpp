// Bit-string columns: types read from the catalogues, bits of MySQL's bytes, typed values checked
// against the width, and the bit literals of written values and key conditions.
#include <gtest/gtest.h>

#include "core/changelog/row_undo.h"
#include "core/query/query_result.h"
#include "core/sql/bit_string.h"
#include "core/sql/sql_dialect.h"

namespace pelmar {
namespace {

TEST(BitColumn, TypesOfEachFlavour)
{
    struct Case {
        SQLFlavor flavor;
        const char *type;
        std::optional<BitColumn> expected;
    };
    const Case cases[] = {
        {SQLFlavor::mysql, "bit(5)", BitColumn{5, false}},
        {SQLFlavor::mysql, "BIT(64)", BitColumn{64, false}},
        {SQLFlavor::mysql, "bit", BitColumn{1, false}},
        {SQLFlavor::mysql, "bigint", std::nullopt},
        {SQLFlavor::mysql, "bit(x)", std::nullopt},
        {SQLFlavor::mysql, "bit(0)", std::nullopt},
        {SQLFlavor::mysql, "bit(99999999999999999999)", std::nullopt},
        {SQLFlavor::postgresql, "bit(5)", BitColumn{5, true}},
        {SQLFlavor::postgresql, "bit", BitColumn{1, true}},
        {SQLFlavor::postgresql, "bit varying(8)", BitColumn{8, false}},
        {SQLFlavor::postgresql, "bit varying", BitColumn{0, false}},
        {SQLFlavor::postgresql, "varbit(3)", BitColumn{3, false}},
        {SQLFlavor::postgresql, "bit(5)[]", std::nullopt},
        {SQLFlavor::postgresql, "bytea", std::nullopt},
        {SQLFlavor::sqlite, "BIT(5)", std::nullopt},
        {SQLFlavor::sqlserver, "bit", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(BitColumn::of(c.flavor, c.type), c.expected) << c.type;
}

TEST(BitColumn, BitsOfBytesAndBytesOfBits)
{
    const std::vector<std::uint8_t> five{0x15};
    EXPECT_EQ((BitColumn{5, false}.bitsOf(five)), "10101");
    EXPECT_EQ((BitColumn{12, false}.bitsOf(std::vector<std::uint8_t>{0x00, 0x05})), "000000000101");
    EXPECT_EQ((BitColumn{0, false}.bitsOf(five)), "00010101");
    // A short value (an older row, another width) is padded on the left.
    EXPECT_EQ((BitColumn{10, false}.bitsOf(five)), "0000010101");
    EXPECT_EQ((BitColumn{3, false}.bitsOf({})), "000");
    EXPECT_EQ(BitColumn::bytesOf("10101"), five);
    EXPECT_EQ(BitColumn::bytesOf("1000000001"), (std::vector<std::uint8_t>{0x02, 0x01}));
    EXPECT_TRUE(BitColumn::bytesOf("").empty());
}

TEST(BitColumn, TypedValuesAreCheckedAgainstTheWidth)
{
    struct Case {
        BitColumn column;
        const char *text;
        bool taken;
        const char *says;
    };
    const std::string long1000(1000, '1');
    const Case cases[] = {
        {{5, false}, "10101", true, ""},
        {{5, false}, "101", true, ""}, // MySQL pads a shorter value
        {{5, false}, "", true, ""},
        {{5, false}, "101010", false, "al più 5 bit: il valore ne ha 6"},
        {{5, true}, "101", false, "esattamente 5 bit: il valore ne ha 3"},
        {{5, true}, "10101", true, ""},
        {{0, false}, long1000.c_str(), true, ""},
        {{1, false}, "11", false, "al più 1 bit"},
        {{5, false}, "10201", false, "sole cifre 0 e 1"},
        {{5, false}, "1010'", false, "sole cifre 0 e 1"},
        {{5, false}, "0x15", false, "sole cifre 0 e 1"},
        {{5, false}, " 1010", false, "sole cifre 0 e 1"},
    };
    for (const Case &c : cases) {
        const auto refusal = c.column.refusal(c.text);
        EXPECT_EQ(!refusal, c.taken) << c.text;
        if (refusal) {
            EXPECT_NE(refusal->find(c.says), std::string::npos) << *refusal;
        }
    }
}

TEST(BitColumn, WrittenAndComparedAsBitLiterals)
{
    const DBObjectRef table{std::nullopt, "flags", DBObjectKind::table};
    const std::vector<std::string> bits{"b"};
    const SQLDialect my(SQLFlavor::mysql), pg(SQLFlavor::postgresql), lite(SQLFlavor::sqlite);
    const RowKey textKey{{"b", DBValue::text("10101")}, {"n", DBValue::number("1")}};
    const RowKey bytesKey{{"b", DBValue::bytes(std::vector<std::uint8_t>{0x15})}};
    EXPECT_EQ(my.keyCondition(textKey, {}, {}, bits), "`b` = b'10101' AND `n` = '1'");
    EXPECT_EQ(my.keyCondition(bytesKey, {}, {}, bits), "`b` = b'00010101'");
    EXPECT_EQ(pg.keyCondition(textKey, {}, {}, bits), "\"b\" = B'10101' AND \"n\" = '1'");
    // An exact text comparison gives way to the bit literal.
    EXPECT_EQ(pg.keyCondition(textKey, bits, {}, bits), "\"b\" = B'10101' AND \"n\" = '1'");
    EXPECT_EQ(pg.keyCondition({{"b", DBValue::null()}}, {}, {}, bits), "\"b\" IS NULL");
    EXPECT_EQ(lite.keyCondition(textKey, {}, {}, bits), "\"b\" = '10101' AND \"n\" = 1");
    // A value that is no bit string stays a quoted literal: nothing reaches the SQL unquoted.
    EXPECT_EQ(my.keyCondition({{"b", DBValue::text("1' OR '1")}}, {}, {}, bits), "`b` = '1'' OR ''1'");
    EXPECT_EQ(my.updateStatement(table, {{"b", "00011"}, {"n", "2"}}, textKey, {}, {}, bits),
              "UPDATE `flags` SET `b` = b'00011', `n` = '2' WHERE `b` = b'10101' AND `n` = '1'");
    EXPECT_EQ(pg.updateStatement(table, {{"b", std::nullopt}}, textKey, {}, {}, bits),
              "UPDATE \"flags\" SET \"b\" = NULL WHERE \"b\" = B'10101' AND \"n\" = '1'");
    EXPECT_EQ(pg.insertStatement(table, {{"b", "011"}, {"n", "x'y"}}, false, bits),
              "INSERT INTO \"flags\" (\"b\", \"n\") VALUES (B'011', 'x''y')");
    EXPECT_EQ(my.deleteStatement(table, bytesKey, {}, bits), "DELETE FROM `flags` WHERE `b` = b'00010101'");
    EXPECT_NE(my.singleRowGuard(table, textKey, {}, bits).find("`b` = b'10101'"), std::string::npos);
}

// A page after a BIT key starts after that key's bits: MySQL compares a BIT column with X'03'
// as neither number nor bytes, and a page would start again at its own last row.
TEST(BitColumn, KeysetBoundsAfterABitKey)
{
    ResultColumn bit{"k", "bit"};
    const KeysetBound bound = keysetBoundAfter("k", DBValue::bytes(std::vector<std::uint8_t>{0x00, 0x03}), bit);
    EXPECT_EQ(bound.form, KeysetBound::Form::bits);
    EXPECT_EQ(SQLDialect(SQLFlavor::mysql).boundLiteral(bound), "b'0000000000000011'");
    ResultColumn blob{"k", "blob"};
    EXPECT_EQ(SQLDialect(SQLFlavor::mysql)
                  .boundLiteral(keysetBoundAfter("k", DBValue::bytes(std::vector<std::uint8_t>{0x03}), blob)),
              "X'03'");
}

// The undo of a row whose BIT value arrived as bytes writes its bits back, where other binary
// values leave the entry without an undo.
TEST(BitColumn, UndoWritesTheBitsBack)
{
    RowUndo undo{SQLDialect(SQLFlavor::mysql), DBObjectRef{std::nullopt, "flags", DBObjectKind::table}};
    undo.bitColumns = {"b"};
    const RowKey row{{"id", DBValue::number("1")}, {"b", DBValue::bytes(std::vector<std::uint8_t>{0x15})}};
    EXPECT_EQ(undo.undoDeletes(row), "INSERT INTO `flags` (`id`, `b`) VALUES ('1', b'00010101')");
    EXPECT_EQ(undo.undoUpdates({{"b", DBValue::bytes(std::vector<std::uint8_t>{0x15})}}, {{"b", "00011"}},
                               {{"id", DBValue::number("1")}}),
              "UPDATE `flags` SET `b` = b'00010101' WHERE `id` = '1' AND `b` = b'00011'");
    undo.bitColumns.clear();
    EXPECT_FALSE(undo.undoDeletes(row));
}

} // namespace
} // namespace pelmar
