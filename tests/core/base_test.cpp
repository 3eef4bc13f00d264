// The shared base: identities, dates, hexadecimal text, number syntax, the JSON field readers and
// JSON string literals.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "core/base/ascii.h"
#include "core/base/hex.h"
#include "core/base/json.h"
#include "core/base/json_string.h"
#include "core/base/timestamp.h"
#include "core/base/uuid.h"

namespace pelmar {

// Pins down the exact text forms of identities, dates, hexadecimal bytes, numbers and JSON, mostly
// through tables that pair an input with its expected result or with a refusal. Where a type has
// both a writer and a reader, what one produces is often fed to the other, so a change to one side
// alone shows up here. The JSON tests go from string literals through whole documents to
// JsonReader, which keeps its first error, so each failing case gets a reader of its own.
TEST(Uuid, RandomIsVersionFourAndTextIsCanonicalUpperCase)
{
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid uuid = Uuid::random();
        const std::string text = uuid.text();
        ASSERT_EQ(text.size(), 36u);
        // In the 36-character form, index 14 opens the third group and holds the version. Index 19
        // opens the fourth, where the variant bits 10xx leave only 8, 9, A or B.
        EXPECT_EQ(text[14], '4');
        EXPECT_NE(std::string("89AB").find(text[19]), std::string::npos) << text;
        EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
        EXPECT_EQ(Uuid::parse(text), uuid);
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 64u);
}

// Identities are drawn in batches; neither a forked child nor another thread may repeat the ones
// its parent or its neighbour draws next.
TEST(Uuid, ForkedChildAndOtherThreadsNeverRepeatAnIdentity)
{
    (void)Uuid::random(); // this thread's batch is drawn
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through the pipe and its exit status, because a test assertion here
    // would be recorded in its own copy of the process. It leaves with _exit so that exit handlers
    // and buffered output inherited from the parent do not run twice.
    if (child == 0) {
        std::string texts;
        for (int i = 0; i < 4; ++i)
            texts += Uuid::random().text();
        // Four texts of 36 characters make 144 bytes, below the size a pipe takes in one piece, so
        // a single write is enough.
        const bool written = ::write(pipeEnds[1], texts.data(), texts.size()) == static_cast<ssize_t>(texts.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < 4; ++i)
        parent.insert(Uuid::random().text());
    std::string fromChild(4 * 36, '\0');
    std::size_t got = 0;
    // A pipe may hand over fewer bytes than asked, so the parts are added up. The parent's own
    // write end is already closed; with it open, a child that died early would leave this read
    // waiting forever instead of returning 0.
    while (got < fromChild.size()) {
        const ssize_t n = ::read(pipeEnds[0], fromChild.data() + got, fromChild.size() - got);
        if (n <= 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, fromChild.size());
    // Cuts the child's text back into identities at steps of 36: i = 2 takes characters 72 to 107.
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(parent.count(fromChild.substr(static_cast<std::size_t>(i) * 36, 36))) << "the child repeats its parent";

    std::set<Uuid> seen;
    // Sized before the threads start, so nothing reallocates, and each thread writes only its own
    // slice of 100 (t = 3 fills 300 to 399), so no lock is needed. The set is filled after the
    // joins and reaches 800 only without a repeat.
    std::vector<Uuid> drawn(8 * 100);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < 100; ++i)
                drawn[static_cast<std::size_t>(t) * 100 + static_cast<std::size_t>(i)] = Uuid::random();
        });
    for (auto &thread : threads)
        thread.join();
    seen.insert(drawn.begin(), drawn.end());
    EXPECT_EQ(seen.size(), drawn.size());
}

TEST(Uuid, ParseAcceptsOnlyTheHyphenatedForm)
{
    const auto mixed = Uuid::parse("00000000-0000-4000-8000-00000000ac01");
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->text(), "00000000-0000-4000-8000-00000000AC01");
    EXPECT_EQ(mixed->lowercaseText(), "00000000-0000-4000-8000-00000000ac01");
    // Some refused forms are 36 characters long, such as the one with its first hyphen a place too
    // early and the one with a space for its first digit. Length alone is therefore not enough:
    // each position must be checked.
    for (const char *bad : {"", "00000000000040008000000000000AC01", "00000000-0000-4000-8000-00000000AC0",
                            "00000000-0000-4000-8000-00000000AC012", "0000000-00000-4000-8000-00000000AC01",
                            "00000000-0000-4000-8000-00000000AG01", "{00000000-0000-4000-8000-00000000AC01}",
                            " 0000000-0000-4000-8000-00000000AC01"})
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Timestamp, IsoFormRoundTripsWholeSecondsAndReadsOffsets)
{
    struct Case {
        const char *text;
        std::optional<std::int64_t> unixSeconds;
    };
    // The third and fourth rows name the same moment, midnight UTC, one second after the second
    // row: 01:00 at +01:00 and 19:00 at -05:00. The offset is read with or without its colon, but
    // a text with no zone at all is refused.
    const Case cases[] = {
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T23:59:59Z", 1709251199},
        {"2024-03-01T01:00:00+01:00", 1709251200},
        {"2024-02-29T19:00:00-0500", 1709251200},
        {"2024-02-29T23:59:59.750Z", std::nullopt},
        {"2023-02-29T00:00:00Z", std::nullopt},
        {"2024-02-29 23:59:59Z", std::nullopt},
        {"2024-02-29T23:59:59", std::nullopt},
        {"2024-02-29T24:00:00Z", std::nullopt},
        {"2024-02-29T23:59:59Zjunk", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto parsed = Timestamp::parseISO8601(c.text);
        // Stops the test on a mismatch, since the next lines read both values.
        ASSERT_EQ(parsed.has_value(), c.unixSeconds.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->unixSeconds(), *c.unixSeconds) << c.text;
        }
    }
    // With the second argument true a fraction is accepted, and .750 is dropped, not rounded up to
    // the next second.
    EXPECT_EQ(Timestamp::parseISO8601("2024-02-29T23:59:59.750Z", true)->unixSeconds(), 1709251199);
    const Timestamp now = Timestamp::now();
    const auto back = Timestamp::parseISO8601(now.iso8601());
    ASSERT_TRUE(back);
    // The written form has no fraction, so only the whole seconds of now can come back.
    EXPECT_EQ(*back, now.wholeSeconds());
    EXPECT_EQ(Timestamp::fromUnixSeconds(1709251199).iso8601(), "2024-02-29T23:59:59Z");
    EXPECT_EQ(Timestamp::fromReferenceSeconds(0).iso8601(), "2001-01-01T00:00:00Z");
    // Beyond the clock's range dates are held at its ends, in order, instead of overflowing.
    const auto far = Timestamp::parseISO8601("9999-12-31T23:59:59Z");
    const auto early = Timestamp::parseISO8601("0001-01-01T00:00:00Z");
    ASSERT_TRUE(far && early);
    // The year 9999 lies about 253 billion seconds after 1970. The bound of 8 billion, in the year
    // 2223, only has to be inside the clock's range for the held end to compare as later.
    EXPECT_GT(*far, Timestamp::fromUnixSeconds(8000000000));
    EXPECT_LT(*early, Timestamp::fromUnixSeconds(-8000000000));
    // Holds only if the end where far is held falls on a whole second, because the text cannot
    // carry a fraction.
    EXPECT_EQ(Timestamp::parseISO8601(far->iso8601()), *far);
    EXPECT_EQ(Timestamp::fromReferenceSeconds(1e300), *far);
}

TEST(Hex, EncodesAndDecodesPairsOfDigits)
{
    const Bytes bytes{0x00, 0xAB, 0x0F};
    EXPECT_EQ(hexString(bytes), "00ab0f");
    EXPECT_EQ(hexString(bytes, true), "00AB0F");
    EXPECT_EQ(hexString(Bytes{}), "");
    EXPECT_EQ(bytesFromHex("00aB0f"), bytes);
    // Empty text is a valid, empty result and not a refusal.
    EXPECT_EQ(bytesFromHex(""), Bytes{});
    // "abc" has an odd number of digits. "0 " and "-1" have an even length, so each character has
    // to be tested as a digit; a general number reader would accept the sign.
    for (const char *bad : {"abc", "0g", "0 ", "-1", "é0"})
        EXPECT_FALSE(bytesFromHex(bad)) << bad;
}

TEST(Ascii, DecimalIntegersTakeOneSignAndTheWholeSixtyFourBitRange)
{
    // 9223372036854775808 is one past INT64_MAX and is refused instead of wrapping, yet the same
    // digits after a minus sign are exactly INT64_MIN. Reading the digits as a positive signed
    // value and negating it afterwards would lose that last case.
    const std::pair<const char *, std::optional<std::int64_t>> cases[] = {
        {"42", 42},
        {"+42", 42},
        {"-42", -42},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-1", std::nullopt},
        {"-+1", std::nullopt},
        {"++1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1.0", std::nullopt},
        {"0x10", std::nullopt},
    };
    for (const auto &[text, value] : cases)
        EXPECT_EQ(readDecimalInteger(text), value) << text;
    EXPECT_EQ(asciiLowercased("ÀBc-Z"), "Àbc-z");
    EXPECT_EQ(asciiUppercased("àbC-z"), "àBC-Z");
    EXPECT_TRUE(asciiEqualsIgnoringCase("LocalHost", "localhost"));
    EXPECT_TRUE(asciiEqualsIgnoringCase("", ""));
    EXPECT_FALSE(asciiEqualsIgnoringCase("localhost", "localhos"));
    EXPECT_FALSE(asciiEqualsIgnoringCase("À", "à"));   // only ASCII letters fold
    // The two characters differ only by 0x20 (0x5B and 0x7B), just as 'A' and 'a' do, so a
    // comparison that merely ignored that bit would call them equal.
    EXPECT_FALSE(asciiEqualsIgnoringCase("a[", "A{")); // '[' and '{' are not one letter's cases
}

TEST(Ascii, DecimalNumbersAllowLeadingZerosWhereJSONDoesNot)
{
    struct Case {
        const char *text;
        bool decimal;
        bool json;
    };
    // The two columns differ only for 007, -01.5 and 00. The long row of nines passes both,
    // because these checks look at syntax and not at whether the value fits a type.
    const Case cases[] = {
        {"0", true, true},          {"-0", true, true},         {"42", true, true},
        {"-12.50", true, true},     {"1e9", true, true},        {"2.5E-3", true, true},
        {"6.02e+23", true, true},   {"0.5", true, true},        {"007", true, false},
        {"-01.5", true, false},     {"00", true, false},        {"", false, false},
        {"-", false, false},        {"+1", false, false},       {".5", false, false},
        {"5.", false, false},       {"1e", false, false},       {"1e+", false, false},
        {"1.2.3", false, false},    {" 1", false, false},       {"1 ", false, false},
        {"0x1F", false, false},     {"NaN", false, false},      {"--1", false, false},
        {"99999999999999999999999999999", true, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(isDecimalNumber(c.text), c.decimal) << c.text;
        EXPECT_EQ(isJSONNumber(c.text), c.json) << c.text;
    }
}

TEST(JsonString, EscapesControlsAndReplacesInvalidUTF8)
{
    const std::string r = "\xEF\xBF\xBD";
    // Each invalid byte gets its own replacement mark: E2 82, a euro sign without its last byte,
    // gives two, and the encoded surrogate ED A0 80 gives three. The literal after \xFF is split
    // because the b would otherwise be read as another hexadecimal digit, and the text with a NUL
    // needs its length given.
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain / text", "\"plain / text\""},
        {"say \"hi\" \\ bye", "\"say \\\"hi\\\" \\\\ bye\""},
        {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {"\b\f", "\"\\b\\f\""},
        {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
        {"\x7f", "\"\x7f\""},
        {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"a\xFF" "b", "\"a" + r + "b\""},
        {"\xC0\xAF", "\"" + r + r + "\""},
        {"\xED\xA0\x80", "\"" + r + r + r + "\""},
        {"\xE2\x82", "\"" + r + r + "\""},
    };
    for (const auto &[text, literal] : cases) {
        EXPECT_EQ(jsonString(text), literal) << text;
        // Even text that was not valid UTF-8 must come out as a literal the parser accepts.
        const auto parsed = parseJSON(literal);
        ASSERT_TRUE(parsed) << literal;
        EXPECT_TRUE(parsed->is_string()) << literal;
    }
    // Appending keeps what out already holds, here the open bracket.
    std::string out = "[";
    appendJSONString(out, "x");
    EXPECT_EQ(out, "[\"x\"");
}

TEST(Json, ParseRefusesBrokenAndTooDeepDocuments)
{
    EXPECT_TRUE(parseJSON(R"({"a":[1,{"b":null}]})"));
    for (const char *bad : {"", "{", "{\"a\":}", "[1,]", "{} {}"})
        EXPECT_FALSE(parseJSON(bad)) << bad;
    // The brackets balance, so only the default depth limit can refuse this text. Too much depth
    // is reported with the same kind as broken syntax, and the detail text tells them apart.
    const std::string deep = std::string(1000, '[') + std::string(1000, ']');
    auto parsed = parseJSON(deep);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind, JsonError::Kind::notJSON);
}

// The limit counts the containers around each element (a value, or an object's key): an empty
// container may sit at the limit, anything inside it may not. The stored files of sync rely on
// limits as small as 2.
TEST(Json, NestingLimitCountsTheContainersAroundEachElement)
{
    // At limit 2, {"a":{"b":{}}} passes because its innermost object has two containers around it,
    // while the key "c" placed inside that object would have three. At limit 0 a bare value or an
    // empty container still passes.
    const struct {
        const char *text;
        std::size_t maxDepth;
        bool accepted;
    } cases[] = {
        {R"({"a":{"b":1}})", 2, true},   {R"({"a":{"b":{}}})", 2, true}, {R"({"a":{"b":{"c":1}}})", 2, false},
        {"[[[]]]", 2, true},             {"[[[1]]]", 2, false},          {"[[[]]]", 1, false},
        {"[]", 0, true},                 {"[1]", 0, false},              {"1", 0, true},
    };
    for (const auto &c : cases) {
        const auto parsed = parseJSON(c.text, c.maxDepth);
        EXPECT_EQ(bool(parsed), c.accepted) << c.text << " at " << c.maxDepth;
        if (!c.accepted && !parsed) {
            EXPECT_EQ(parsed.error().detail, "annidamento troppo profondo") << c.text;
        }
    }
}

TEST(Json, OutsideDocumentsRefuseARepeatedKeyAfterDepthAndSyntax)
{
    // The two "x" keys belong to different objects and do not clash; only the second outer "a" is
    // a repeat.
    auto repeated = parseOutsideJSON(R"({"a":{"x":1},"b":{"x":2},"a":3})");
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().kind, JsonError::Kind::invalidValue);
    EXPECT_EQ(repeated.error().key, "a");
    EXPECT_TRUE(parseOutsideJSON(R"([{"k":1},{"k":2}])"));
    EXPECT_EQ(parseJSON(R"({"a":1,"a":2})")->at("a"), 2) << "a store's own file keeps the last value";
    // The inner 1 has five containers around it, the object and four arrays, so the limit of 3 is
    // exceeded and is told before the repeated key. In the next check the missing closing brace
    // likewise outranks the repeat.
    EXPECT_EQ(parseOutsideJSON(R"({"a":1,"a":[[[[1]]]]})", 3).error().detail, "annidamento troppo profondo");
    EXPECT_EQ(parseOutsideJSON(R"({"a":1,"a":2)").error().kind, JsonError::Kind::notJSON);
}

TEST(JsonReader, MissingAndNullReadAlikeAndTheFirstWrongTypeNamesItsKey)
{
    auto document = parseJSON(R"({"text":"x","nothing":null,"count":5,"whole":5.0,"half":5.5,"flag":true,
        "id":"00000000-0000-4000-8000-00000000AC01","when":"2024-02-29T23:59:59Z","badId":"nope"})");
    ASSERT_TRUE(document);

    JsonReader reader(*document);
    EXPECT_EQ(reader.value<std::string>("text", "d"), "x");
    EXPECT_EQ(reader.value<std::string>("nothing", "d"), "d");
    EXPECT_EQ(reader.value<std::string>("absent", "d"), "d");
    EXPECT_EQ(reader.optional<std::int64_t>("count"), 5);
    // 5.0 has no fractional part and reads as the integer 5, while 5.5 is refused below as a wrong
    // type.
    EXPECT_EQ(reader.optional<std::int64_t>("whole"), 5);
    EXPECT_EQ(reader.optional<bool>("flag"), true);
    EXPECT_EQ(reader.optional<Uuid>("id"), Uuid::parse("00000000-0000-4000-8000-00000000AC01"));
    EXPECT_EQ(reader.optional<Timestamp>("when")->unixSeconds(), 1709251199);
    EXPECT_FALSE(reader.optional<Uuid>("nothing"));
    // The null and absent keys read so far have left no error, since only required insists on a
    // value.
    EXPECT_TRUE(reader.ok());

    struct Case {
        const char *description;
        std::function<void(JsonReader &)> read;
        JsonError::Kind kind;
        const char *key;
    };
    // A value of another JSON type gives wrongType; text of the right type that cannot be read as
    // an identity or date gives invalidValue. The last case fails twice and must still report
    // "text", the first key.
    const Case cases[] = {
        {"text as number", [](JsonReader &r) { (void)r.optional<std::string>("count"); }, JsonError::Kind::wrongType,
         "count"},
        {"bool as number", [](JsonReader &r) { (void)r.optional<bool>("count"); }, JsonError::Kind::wrongType, "count"},
        {"integer with fraction", [](JsonReader &r) { (void)r.optional<std::int64_t>("half"); },
         JsonError::Kind::wrongType, "half"},
        {"integer as text", [](JsonReader &r) { (void)r.optional<std::int64_t>("text"); }, JsonError::Kind::wrongType,
         "text"},
        {"bad uuid", [](JsonReader &r) { (void)r.optional<Uuid>("badId"); }, JsonError::Kind::invalidValue, "badId"},
        {"date not iso", [](JsonReader &r) { (void)r.optional<Timestamp>("text"); }, JsonError::Kind::invalidValue,
         "text"},
        {"required missing", [](JsonReader &r) { (void)r.required<Uuid>("absent"); }, JsonError::Kind::missingKey,
         "absent"},
        {"required null", [](JsonReader &r) { (void)r.required<Uuid>("nothing"); }, JsonError::Kind::nullValue,
         "nothing"},
        {"first error kept",
         [](JsonReader &r) {
             (void)r.optional<bool>("text");
             (void)r.required<Uuid>("absent");
         },
         JsonError::Kind::wrongType, "text"},
    };
    for (const Case &c : cases) {
        JsonReader failing(*document);
        c.read(failing);
        ASSERT_FALSE(failing.ok()) << c.description;
        EXPECT_EQ(failing.error()->kind, c.kind) << c.description;
        EXPECT_EQ(failing.error()->key, c.key) << c.description;
        EXPECT_FALSE(errorMessage(*failing.error()).empty());
    }

    auto numeric = parseJSON(R"({"ok":0.5,"huge":1e300})");
    JsonReader numericDates(*numeric, JsonDateForm::referenceSeconds);
    EXPECT_EQ(numericDates.optional<Timestamp>("ok"), Timestamp::fromReferenceSeconds(0.5));
    // Timestamp::fromReferenceSeconds holds 1e300 at the end of the clock's range, but the reader
    // refuses it, so an absurd number in a document does not turn into a date.
    EXPECT_FALSE(numericDates.optional<Timestamp>("huge"));
    EXPECT_EQ(numericDates.error()->kind, JsonError::Kind::invalidValue);

    // The error is there from construction, before any key is read.
    JsonReader notObject(Json::array());
    EXPECT_FALSE(notObject.ok());
}

TEST(JsonWriter, WritesOptionalsOnlyWhenPresentAndSortsKeys)
{
    JsonWriter writer;
    writer.set("b", std::string("x"));
    writer.set("a", false);
    // An empty optional leaves its key out altogether instead of writing null.
    writer.setOptional("absent", std::optional<std::string>());
    writer.setOptional("present", std::optional<std::int64_t>(7));
    writer.set("when", Timestamp::fromUnixSeconds(0));
    const Json object = writer.take();
    // "b" was set before "a" but comes out after it: the order follows the keys and not the calls,
    // so equal content gives equal text.
    EXPECT_EQ(compactJSON(object), R"({"a":false,"b":"x","present":7,"when":"1970-01-01T00:00:00Z"})");
    EXPECT_EQ(prettyJSON(Json{{"b", 1}, {"a", Json::array()}}), "{\n  \"a\": [],\n  \"b\": 1\n}");
}

} // namespace pelmar
