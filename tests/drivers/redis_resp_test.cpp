// RESP reader and writer on byte cases: every reply type, null lengths, broken headers, RESP3
// markers, limits, and the same bytes fed whole, byte by byte and in odd pieces.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drivers/redis/resp_parser.h"
#include "drivers/redis/resp_writer.h"

namespace pelmar {
namespace {

using namespace std::string_literals;

RedisReply arr(std::vector<RedisReply> elements)
{
    return RedisReply::array(std::move(elements));
}

struct Good {
    std::string bytes;
    RedisReply expected;
};

const std::vector<Good> &goodCases()
{
    static const std::vector<Good> cases = {
        {"+OK\r\n", RedisReply::status("OK")},
        {"+\xc3\xa8 ok\r\n", RedisReply::status("\xc3\xa8 ok")},
        {"-ERR unknown command 'x'\r\n", RedisReply::error("ERR unknown command 'x'")},
        {":0\r\n", RedisReply::integer(0)},
        {":-42\r\n", RedisReply::integer(-42)},
        {":+7\r\n", RedisReply::integer(7)},
        {":9223372036854775807\r\n", RedisReply::integer(INT64_MAX)},
        {":-9223372036854775808\r\n", RedisReply::integer(INT64_MIN)},
        {"$5\r\nhello\r\n", RedisReply::bulk("hello")},
        {"$0\r\n\r\n", RedisReply::bulk("")},
        {"$-1\r\n", RedisReply::nullBulk()},
        // Binary body holding CR, LF and NUL: taken by length, never by line.
        {"$6\r\n\r\n\0\xff\r\n\r\n"s, RedisReply::bulk("\r\n\0\xff\r\n"s)},
        {"*0\r\n", arr({})},
        {"*-1\r\n", RedisReply::nullArray()},
        {"*3\r\n$1\r\na\r\n:5\r\n$-1\r\n",
         arr({RedisReply::bulk("a"), RedisReply::integer(5), RedisReply::nullBulk()})},
        {"*2\r\n*2\r\n+a\r\n-b\r\n*0\r\n", arr({arr({RedisReply::status("a"), RedisReply::error("b")}), arr({})})},
        // A SCAN page and an XRANGE entry, as the server sends them.
        {"*2\r\n$1\r\n0\r\n*2\r\n$2\r\nk1\r\n$2\r\nk2\r\n",
         arr({RedisReply::bulk("0"), arr({RedisReply::bulk("k1"), RedisReply::bulk("k2")})})},
        {"*1\r\n*2\r\n$3\r\n1-0\r\n*2\r\n$1\r\nf\r\n$1\r\nv\r\n",
         arr({arr({RedisReply::bulk("1-0"), arr({RedisReply::bulk("f"), RedisReply::bulk("v")})})})},
        // A status line may hold a lone CR.
        {"+a\rb\r\n", RedisReply::status("a\rb")},
    };
    return cases;
}

TEST(RespParser, ReadsEveryReplyWholeByteByByteAndInPieces)
{
    for (const Good &c : goodCases()) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        // Trailing bytes of a next reply stay unconsumed.
        RespParser::Whole whole = RespParser::parseWhole(c.bytes + "+NEXT\r\n");
        ASSERT_TRUE(whole.reply) << whole.failure;
        EXPECT_EQ(*whole.reply, c.expected);
        EXPECT_EQ(whole.consumed, c.bytes.size());

        for (std::size_t piece : {std::size_t(1), std::size_t(2), std::size_t(3), std::size_t(7)}) {
            RespParser parser;
            std::string pending;
            std::size_t offset = 0;
            RespParser::State state = RespParser::State::needMore;
            while (state == RespParser::State::needMore && offset < c.bytes.size()) {
                pending += c.bytes.substr(offset, piece);
                offset += piece;
                RespParser::Step step = parser.feed(pending);
                pending.erase(0, step.consumed);
                state = step.state;
            }
            ASSERT_EQ(state, RespParser::State::complete) << "piece " << piece << ": " << parser.failure();
            EXPECT_EQ(parser.takeReply(), c.expected) << "piece " << piece;
            EXPECT_TRUE(pending.empty());
        }
    }
}

TEST(RespParser, KeepsReadingReplyAfterReply)
{
    RespParser parser;
    std::string stream = "+PONG\r\n:1\r\n$3\r\nabc\r\n";
    std::vector<RedisReply> replies;
    while (!stream.empty()) {
        RespParser::Step step = parser.feed(stream);
        ASSERT_EQ(step.state, RespParser::State::complete);
        stream.erase(0, step.consumed);
        replies.push_back(parser.takeReply());
    }
    EXPECT_EQ(replies,
              (std::vector<RedisReply>{RedisReply::status("PONG"), RedisReply::integer(1), RedisReply::bulk("abc")}));
}

TEST(RespParser, RefusesBrokenAndHostileBytes)
{
    struct Bad {
        std::string bytes;
        std::string failure;
    };
    const std::vector<Bad> cases = {
        // RESP3 types are never asked for and end the stream.
        {"_\r\n", "RESP '_'"},
        {",3.14\r\n", "RESP ','"},
        {"#t\r\n", "RESP '#'"},
        {"%1\r\n+a\r\n+b\r\n", "RESP '%'"},
        {"~1\r\n+a\r\n", "RESP '~'"},
        {">2\r\n+a\r\n+b\r\n", "RESP '>'"},
        {"(12345678901234567890\r\n", "RESP '('"},
        {"=8\r\ntxt:abcd\r\n", "RESP '='"},
        {"!3\r\nerr\r\n", "RESP '!'"},
        {"\xe9x\r\n", "RESP '\xc3\xa9'"},
        {"\r\n", "RESP: riga vuota"},
        {":abc\r\n", "RESP: intero non valido 'abc'"},
        {":\r\n", "RESP: intero non valido ''"},
        {": 1\r\n", "RESP: intero non valido ' 1'"},
        {":+-1\r\n", "RESP: intero non valido '+-1'"},
        {":9223372036854775808\r\n", "RESP: intero non valido '9223372036854775808'"},
        {"$abc\r\n", "RESP: lunghezza non valida 'abc'"},
        {"$-2\r\n", "RESP: lunghezza non valida '-2'"},
        {"*-5\r\n", "RESP: lunghezza non valida '-5'"},
        {"$3\r\nabcXY", "RESP: manca CRLF dopo una stringa"},
        {"$3\r\nabc\rX", "RESP: manca CRLF dopo una stringa"},
        {"$1073741825\r\n", "RESP: stringa di 1073741825 byte oltre il limite"},
        {"*1073741825\r\n", "RESP: elenco di 1073741825 elementi oltre il limite"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes));
        RespParser::Whole whole = RespParser::parseWhole(c.bytes);
        EXPECT_FALSE(whole.reply);
        EXPECT_FALSE(whole.incomplete);
        EXPECT_EQ(whole.failure, c.failure);
    }

    // A failed parser stays failed: the stream after a broken reply cannot be trusted.
    RespParser parser;
    EXPECT_EQ(parser.feed("_\r\n").state, RespParser::State::failed);
    EXPECT_EQ(parser.feed("+OK\r\n").state, RespParser::State::failed);
}

// Levels of "*<count>" headers, each array holding the next one first and `siblings` plain
// values after it.
std::string nested(std::size_t levels, int siblings = 0)
{
    std::string head, tail;
    for (std::size_t i = 0; i < levels; ++i) {
        head += "*" + std::to_string(1 + siblings) + "\r\n";
        for (int j = 0; j < siblings; ++j)
            tail += "$2\r\nab\r\n";
    }
    return head + ":1\r\n" + tail;
}

// Feeds `stream` to the parser `piece` bytes at a time, collecting every reply it completes.
void feedInPieces(RespParser &parser, const std::string &stream, std::size_t piece, std::vector<RedisReply> &replies)
{
    std::string pending;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        pending += stream.substr(at, piece);
        for (;;) {
            const RespParser::Step step = parser.feed(pending);
            ASSERT_NE(step.state, RespParser::State::failed) << parser.failure();
            pending.erase(0, step.consumed);
            if (step.state != RespParser::State::complete)
                break;
            replies.push_back(parser.takeReply());
        }
    }
}

TEST(RespParser, DeepRepliesAreKeptToTheBoundAndRefusedPastItInStep)
{
    // A script's reply reaches about 8,000 levels (the server's Lua stack limit): kept whole.
    const RespLimits limits;
    RespParser::Whole kept = RespParser::parseWhole(nested(limits.maxDepth, 1));
    ASSERT_TRUE(kept.reply);
    std::size_t depth = 0;
    for (const RedisReply *at = &*kept.reply; at->kind() == RedisReply::Kind::array; at = &at->elements()[0])
        ++depth;
    EXPECT_EQ(depth, limits.maxDepth);

    // Deeper: an error reply, and the bytes after it are the next reply, fed in any pieces.
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1) << 20}) {
        SCOPED_TRACE(piece);
        const std::string stream = nested(limits.maxDepth + 5, 2) + "+OK\r\n";
        RespParser parser;
        std::vector<RedisReply> replies;
        ASSERT_NO_FATAL_FAILURE(feedInPieces(parser, stream, piece, replies));
        ASSERT_EQ(replies.size(), 2u);
        EXPECT_EQ(replies[0].kind(), RedisReply::Kind::error);
        EXPECT_EQ(replies[0].payload(), "Risposta annidata oltre 10000 livelli: pelmar non la mostra.");
        EXPECT_EQ(replies[1], RedisReply::status("OK"));
    }
}

// A reply far longer than asked keeps no more than its bound of each array; what lies past it is
// read (the stream stays in step) but not kept, nested parts included.
TEST(RespParser, ElementsPastTheKeptBoundAreReadPastNotKept)
{
    struct Case {
        std::string bytes;
        std::size_t kept;
        RedisReply expected;
        std::uint64_t leftOut;
    };
    const std::vector<Case> cases = {
        {"*5\r\n$1\r\na\r\n$1\r\nb\r\n$1\r\nc\r\n:4\r\n*2\r\n+x\r\n+y\r\n", 2,
         RedisReply::cutArray({RedisReply::bulk("a"), RedisReply::bulk("b")}, 3), 3},
        // A set scan's page: the cursor and the first members.
        {"*2\r\n$1\r\n0\r\n*4\r\n$2\r\nm0\r\n$2\r\nm1\r\n$2\r\nm2\r\n$2\r\nm3\r\n", 3,
         arr({RedisReply::bulk("0"),
              RedisReply::cutArray({RedisReply::bulk("m0"), RedisReply::bulk("m1"), RedisReply::bulk("m2")}, 1)}),
         1},
        {"*1\r\n*3\r\n:1\r\n:2\r\n:3\r\n", 2,
         arr({RedisReply::cutArray({RedisReply::integer(1), RedisReply::integer(2)}, 1)}), 1},
        // A part read past counts once, whatever it holds.
        {"*3\r\n:1\r\n*2\r\n*3\r\n:1\r\n:2\r\n:3\r\n$3\r\nabc\r\n:9\r\n", 1,
         RedisReply::cutArray({RedisReply::integer(1)}, 2), 2},
        {"*2\r\n:1\r\n:2\r\n", 0, RedisReply::cutArray({}, 2), 2},
        {"*2\r\n:1\r\n:2\r\n", 2, arr({RedisReply::integer(1), RedisReply::integer(2)}), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.bytes) + " kept " + std::to_string(c.kept));
        RespLimits limits;
        limits.keptElements = c.kept;
        for (const std::size_t piece : {std::size_t(1), std::size_t(7), c.bytes.size() + 7}) {
            SCOPED_TRACE(piece);
            const std::string stream = c.bytes + "+NEXT\r\n";
            RespParser parser(limits);
            std::vector<RedisReply> replies;
            ASSERT_NO_FATAL_FAILURE(feedInPieces(parser, stream, piece, replies));
            ASSERT_EQ(replies.size(), 2u);
            EXPECT_EQ(replies[0], c.expected);
            EXPECT_EQ(replies[1], RedisReply::status("NEXT"));
            EXPECT_EQ(parser.leftOut(), c.leftOut);
        }
    }
}

TEST(RespParser, WaitsForTruncatedRepliesAndBoundsLongLines)
{
    for (std::string bytes :
         {"+OK"s, "+OK\r"s, "$5\r\nhel"s, "$5\r\nhello\r"s, "*2\r\n:1\r\n"s, "*1\r\n*1\r\n"s, ""s}) {
        SCOPED_TRACE(bytes);
        RespParser::Whole whole = RespParser::parseWhole(bytes);
        EXPECT_TRUE(whole.incomplete);
        EXPECT_FALSE(whole.reply);
    }
    RespLimits small;
    small.maxLineLength = 16;
    EXPECT_TRUE(RespParser::parseWhole("+0123456789ab\r\n", small).reply);
    EXPECT_EQ(RespParser::parseWhole(std::string(17, '+'), small).failure, "RESP: riga di oltre 16 byte");
    EXPECT_EQ(RespParser::parseWhole("+" + std::string(20, 'a') + "\r\n", small).failure,
              "RESP: riga di oltre 16 byte");
    // A body announced larger than what arrives reserves little and just waits.
    RespParser::Whole huge = RespParser::parseWhole("$1000000000\r\nabc");
    EXPECT_TRUE(huge.incomplete);
}

TEST(RespWriter, FramesBinarySafeCommands)
{
    EXPECT_EQ(encodeRespBatch({{"PING"}}), "*1\r\n$4\r\nPING\r\n");
    EXPECT_EQ(encodeRespBatch({{"SET", "k\r\n\0"s, ""}, {"GET", "k"}}),
              "*3\r\n$3\r\nSET\r\n$4\r\nk\r\n\0\r\n$0\r\n\r\n*2\r\n$3\r\nGET\r\n$1\r\nk\r\n"s);
    // What the writer frames, the reader reads back as the same bytes.
    std::string big(70000, 'x');
    big[5] = '\0';
    RespParser::Whole back = RespParser::parseWhole(encodeRespBatch({{"ECHO", big}}));
    ASSERT_TRUE(back.reply);
    EXPECT_EQ(*back.reply, arr({RedisReply::bulk("ECHO"), RedisReply::bulk(big)}));
}

} // namespace
} // namespace pelmar
