// Redis reply readings, byte-string display and console rendering.
#include <gtest/gtest.h>

#include "core/redis/redis_key.h"
#include "core/redis/redis_reply.h"
#include "core/redis/redis_text.h"
#include "core/redis/redis_value.h"

namespace pelmar {
namespace {

using R = RedisReply;

// The choice is made once for the whole string. Valid UTF-8 with no control character below 32
// other than tab, CR and LF comes back unchanged. Otherwise control bytes, non-ASCII bytes and
// backslashes become \xNN while printable ASCII stays, and escaping the backslash keeps a real one
// distinct from an escape.
TEST(RedisText, DisplayShowsTextOrEscapesEveryByte)
{
    struct Case {
        std::string bytes;
        std::string shown;
    };
    // The nul case passes its length because a string built from the bare literal would stop at
    // the zero byte.
    const Case cases[] = {
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"\xff", "\\xff"},
        {std::string("a\x07", 2), "a\\x07"},
        {"a\\b", "a\\b"},                          // valid text: the backslash stays
        {"a\\b\x01", "a\\x5cb\\x01"},              // escaped: every backslash too
        {"caf\xc3\xa9\x01", "caf\\xc3\\xa9\\x01"}, // escaped whole, valid characters included
        {"tab\tcr\rlf\n", "tab\tcr\rlf\n"},
        {std::string("nul\0", 4), "nul\\x00"},
        {"\x7f", "\x7f"},                    // DEL is a valid scalar above 31
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"}, // an encoded surrogate is not UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},          // overlong
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RedisText::display(c.bytes), c.shown) << c.shown;
}

TEST(RedisText, RendersRepliesInTheConsoleStyle)
{
    // Ten is the smallest count with a two-digit position, so positions 1 to 9 must be padded with
    // a space to line up with "10)".
    std::vector<R> ten;
    for (int i = 0; i < 10; ++i)
        ten.push_back(R::integer(i));
    struct Case {
        R reply;
        std::string text;
    };
    // A text bulk holding LF is printed without quotes and its CRLF becomes LF, while a lone CR
    // stays quoted. "\xff\n" is quoted despite its LF, because invalid bytes force escaping and
    // the LF shows as \x0a. Nested arrays indent their later lines by the width of the parent's
    // "1) ", but a multi-line bulk gets no indent.
    const Case cases[] = {
        {R::status("OK"), "OK"},
        {R::error("ERR wrong number"), "(error) ERR wrong number"},
        {R::integer(-42), "(integer) -42"},
        {R::bulk("a"), "\"a\""},
        {R::bulk("say \"hi\""), "\"say \"hi\"\""},
        {R::bulk("one\r\ntwo"), "one\ntwo"},
        {R::bulk("one\rtwo"), "\"one\rtwo\""},
        {R::bulk("\xff\n"), "\"\\xff\\x0a\""},
        {R::nullBulk(), "(nil)"},
        {R::nullArray(), "(nil)"},
        {R::array({}), "(empty array)"},
        {R::array({R::bulk("a"), R::array({R::integer(1), R::integer(2)}), R::status("OK")}),
         "1) \"a\"\n2) 1) (integer) 1\n   2) (integer) 2\n3) OK"},
        {R::array({R::array({R::array({R::bulk("x")}), R::bulk("y")})}), "1) 1) 1) \"x\"\n   2) \"y\""},
        {R::array({R::array({}), R::bulk("l1\nl2")}), "1) (empty array)\n2) l1\nl2"},
        // What the reader left out of an array is counted with what the rendering leaves out.
        {R::cutArray({R::integer(1)}, 4), "1) (integer) 1\n(altri 4 elementi non mostrati)"},
        {R::cutArray({}, 3), "(altri 3 elementi non mostrati)"},
        {R::array(ten), " 1) (integer) 0\n 2) (integer) 1\n 3) (integer) 2\n 4) (integer) 3\n 5) (integer) 4\n"
                        " 6) (integer) 5\n 7) (integer) 6\n 8) (integer) 7\n 9) (integer) 8\n10) (integer) 9"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(RedisText::render(c.reply), c.text) << c.text;
    // The indent goes before the second line and not the first, as nesting needs: an inner array's
    // first line follows its parent's number.
    EXPECT_EQ(RedisText::render(R::array({R::integer(1), R::integer(2)}), "  "), "1) (integer) 1\n  2) (integer) 2");
}

TEST(RedisReply, Readings)
{
    // The string reading is valid UTF-8, with U+FFFD replacing bad bytes; the data reading keeps
    // the raw bytes. An integer reply has a string but no data.
    struct Case {
        R reply;
        std::optional<std::string> string;
        std::optional<std::int64_t> integer;
        std::optional<std::string> data;
    };
    // A bulk reads as an integer when all of it is one optional sign and decimal digits that fit
    // 64 bits: 9223372036854775808 is one past the maximum, so it gives nothing instead of
    // wrapping. A status never does here, even "12". The "a\xff" "b" literals are split because b
    // is a hex digit and would join the escape.
    const Case cases[] = {
        {R::status("PONG"), "PONG", std::nullopt, "PONG"},
        {R::status("12"), "12", std::nullopt, "12"},
        {R::error("ERR x"), std::nullopt, std::nullopt, std::nullopt},
        {R::integer(7), "7", 7, std::nullopt},
        {R::bulk("-15"), "-15", -15, "-15"},
        {R::bulk("+15"), "+15", 15, "+15"},
        {R::bulk("-9223372036854775808"), "-9223372036854775808", INT64_MIN, "-9223372036854775808"},
        {R::bulk("9223372036854775808"), "9223372036854775808", std::nullopt, "9223372036854775808"},
        {R::bulk("+-1"), "+-1", std::nullopt, "+-1"},
        {R::bulk(" 1"), " 1", std::nullopt, " 1"},
        {R::bulk("1.5"), "1.5", std::nullopt, "1.5"},
        {R::bulk("+"), "+", std::nullopt, "+"},
        {R::bulk(""), "", std::nullopt, ""},
        {R::bulk("a\xff"
                 "b"),
         "a\xef\xbf\xbd"
         "b",
         std::nullopt,
         "a\xff"
         "b"},
        {R::bulk("\xe2\x82"), "\xef\xbf\xbd", std::nullopt, "\xe2\x82"}, // one maximal subpart, one U+FFFD
        {R::nullBulk(), std::nullopt, std::nullopt, std::nullopt},
        {R::array({R::integer(1)}), std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(RedisText::render(c.reply));
        EXPECT_EQ(c.reply.stringValue(), c.string);
        EXPECT_EQ(c.reply.integerValue(), c.integer);
        EXPECT_EQ(c.reply.dataValue(), c.data);
    }
    // A null element still counts. Replies that are not arrays, and the null array, give an empty
    // list, so a loop over the elements needs no check of the kind first.
    EXPECT_EQ(R::array({R::integer(1), R::nullBulk()}).elements().size(), 2u);
    EXPECT_TRUE(R::nullArray().elements().empty());
    EXPECT_TRUE(R::bulk("x").elements().empty());
}

TEST(RedisReply, EqualityAndHashTellNullFromEmpty)
{
    EXPECT_NE(R::nullBulk(), R::bulk(""));
    EXPECT_NE(R::nullArray(), R::array({}));
    EXPECT_NE(R::status("OK"), R::bulk("OK"));
    EXPECT_EQ(R::array({R::bulk("a")}), R::array({R::bulk("a")}));
    const std::hash<R> hash;
    // Equal replies must hash alike for unordered containers to work. The inequality below asks
    // for more than that contract, so a change to the hash can break it without breaking lookups.
    EXPECT_EQ(hash(R::array({R::bulk("a")})), hash(R::array({R::bulk("a")})));
    EXPECT_NE(hash(R::nullBulk()), hash(R::bulk("")));
}

TEST(RedisKeyType, RawValuesAndLabels)
{
    for (RedisKeyType type : allRedisKeyTypes)
        EXPECT_EQ(redisKeyTypeFromRawValue(rawValue(type)), type);
    // An unrecognised name gives no value, not the unknown type, and matching is case-sensitive.
    EXPECT_EQ(redisKeyTypeFromRawValue("ReJSON-RL"), std::nullopt);
    EXPECT_EQ(redisKeyTypeFromRawValue("String"), std::nullopt);
    EXPECT_EQ(label(RedisKeyType::zset), "Sorted set");
    EXPECT_EQ(label(RedisKeyType::none), "Assente");
    EXPECT_EQ(label(RedisKeyType::unknown), "Sconosciuto");
    EXPECT_TRUE(RedisValue{}.isNone());
    EXPECT_NE(RedisValue(RedisValue::List{{"a"}}), RedisValue(RedisValue::Set{{"a"}}));
    const std::hash<RedisValue> hash;
    EXPECT_NE(hash(RedisValue::List{{"a"}}), hash(RedisValue::Set{{"a"}}));
    EXPECT_EQ(hash(RedisValue::Hash{{{"f", "v"}}}), hash(RedisValue::Hash{{{"f", "v"}}}));
    // Both hashes hold the same characters when field and value are joined, so the boundary
    // between the two has to enter the hash.
    EXPECT_NE(hash(RedisValue::Hash{{{"f", "v"}}}), hash(RedisValue::Hash{{{"fv", ""}}}));
}

} // namespace
} // namespace pelmar
