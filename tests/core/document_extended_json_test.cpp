// Extended JSON reader and writer, checked against libbson's own reader and writer.
#include "core/document/extended_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace pelmar::extjson {
namespace {

// Runs Extended JSON through parseDocument and render and uses libbson as the reference. The
// corpus tests build BSON documents, turn them into text with one side and read them with the
// other, then compare raw bytes. Table tests after them pin down shell syntax, error offsets,
// nesting limits and the writer's styles, and the last test covers the strings documentRow
// prepares for a grid. Owned frees the raw documents libbson hands out, and it takes a null
// pointer because libbson's reader returns one on failure.
struct Owned {
    bson_t *doc;
    explicit Owned(bson_t *d) : doc(d) {}
    // A copy would destroy the same document twice. Deleting it also removes the implicit move,
    // which is why the corpus keeps pointers to Owned and not a vector of values.
    Owned(const Owned &) = delete;
    ~Owned()
    {
        if (doc)
            bson_destroy(doc);
    }
};

// libbson's canonical form names the exact type of each number, so reading it back can restore the
// same bytes. The returned buffer belongs to the caller and goes back through bson_free; a null
// result becomes an empty string.
std::string canonical(const bson_t *doc)
{
    char *text = bson_as_canonical_extended_json(doc, nullptr);
    std::string out = text ? text : "";
    bson_free(text);
    return out;
}

// The relaxed form drops some types: a 64-bit 5 is written as plain 5 and reads back as 32-bit.
// Its text can therefore be compared only with another reading of the same text, not with the
// source document.
std::string relaxed(const bson_t *doc)
{
    char *text = bson_as_relaxed_extended_json(doc, nullptr);
    std::string out = text ? text : "";
    bson_free(text);
    return out;
}

// Lengths come first so that memcmp stays inside both buffers. Comparing bytes also catches what a
// comparison of values could miss: field order, repeated keys, integer width and the sign of zero.
bool sameBytes(const bson_t *a, const bson_t *b)
{
    return a->len == b->len && std::memcmp(bson_get_data(a), bson_get_data(b), a->len) == 0;
}

// One document per value kind, each also nested in a document and an array.
std::vector<Owned *> corpus()
{
    // Each Owned is allocated here and must be deleted by the caller, as the fixture's TearDown
    // does.
    std::vector<Owned *> out;
    // Takes a function that fills one document and pushes two entries, the document itself and the
    // one that nests it.
    auto add = [&](auto fill) {
        bson_t *doc = bson_new();
        fill(doc);
        bson_t *outer = bson_new();
        bson_append_document(outer, "inner", -1, doc);
        // The child array writes into outer's buffer, so outer takes no other append until
        // bson_append_array_end closes it.
        bson_t array;
        bson_append_array_begin(outer, "list", -1, &array);
        bson_append_document(&array, "0", -1, doc);
        bson_append_array_end(outer, &array);
        // Appending copied the bytes of doc into outer, so the two are independent and each needs
        // its own owner.
        out.push_back(new Owned(doc));
        out.push_back(new Owned(outer));
    };
    // Mixes characters that need an escape with multi-byte ones that do not. The space after \x01
    // also ends the hex escape.
    add([](bson_t *d) { bson_append_utf8(d, "s", -1, "tab\t nl\n quote\" bs\\ é 😀 \x01 /", -1); });
    // Keys go through the same escaping as values, and this one is paired with an empty value.
    add([](bson_t *d) { bson_append_utf8(d, "k\"\n é", -1, "", -1); });
    add([](bson_t *d) {
        bson_append_int32(d, "a", -1, 0);
        bson_append_int32(d, "b", -1, INT32_MIN);
        bson_append_int32(d, "c", -1, INT32_MAX);
    });
    // 5 and -1 would fit in 32 bits, so a writer that printed them as bare numbers would lose
    // their width; 5000000000 cannot be mistaken that way.
    add([](bson_t *d) {
        bson_append_int64(d, "a", -1, 5);
        bson_append_int64(d, "b", -1, 5000000000);
        bson_append_int64(d, "c", -1, INT64_MIN);
        bson_append_int64(d, "d", -1, INT64_MAX);
        bson_append_int64(d, "e", -1, -1);
    });
    // Covers values whose text is easily damaged: negative zero, a whole number that must stay a
    // double, the smallest subnormal 5e-324, the largest finite double and both infinities.
    add([](bson_t *d) {
        const double values[] = {0.0, -0.0, 3.0, 0.1, 1e15, 1e-300, 1.7976931348623157e308, -2.5, 123456789.125,
                                 1234567890123456.0, 5e-324, HUGE_VAL, -HUGE_VAL};
        int i = 0;
        // The running index serves as the key, which keeps every value in one document under its
        // own name.
        for (double v : values)
            bson_append_double(d, std::to_string(i++).c_str(), -1, v);
    });
    // Decimal128 keeps trailing zeros and the exponent as written, so 1.50 and 1.5 have different
    // bytes. The list reaches the limit of 34 digits and includes the infinities and NaN.
    add([](bson_t *d) {
        const char *texts[] = {"1.50", "0", "-0", "1E+3", "1E-7", "0.005", "9999999999999999999999999999999999",
                               "-1.23E+6111", "1E-6176", "Infinity", "-Infinity", "NaN", "12345678901234567890E-10"};
        int i = 0;
        for (const char *t : texts) {
            bson_decimal128_t v;
            bson_decimal128_from_string(t, &v);
            bson_append_decimal128(d, std::to_string(i++).c_str(), -1, &v);
        }
    });
    add([](bson_t *d) {
        bson_append_bool(d, "t", -1, true);
        bson_append_bool(d, "f", -1, false);
        bson_append_null(d, "n", -1);
    });
    add([](bson_t *d) {
        bson_oid_t oid;
        bson_oid_init_from_string(&oid, "65b9f8a0c1d2e3f405162738");
        bson_append_oid(d, "_id", -1, &oid);
    });
    // Dates are milliseconds from 1970 and may be negative: -1 is the last millisecond of 1969.
    // The values g and h lie outside the years a four-digit date can express, yet they must
    // survive the trip as well.
    add([](bson_t *d) {
        bson_append_date_time(d, "a", -1, 0);
        bson_append_date_time(d, "b", -1, 1706695200000);
        bson_append_date_time(d, "c", -1, 1706695200123);
        bson_append_date_time(d, "d", -1, -1);
        bson_append_date_time(d, "e", -1, -62135596800000); // year 1
        bson_append_date_time(d, "f", -1, 253402300799999); // 9999-12-31T23:59:59.999
        bson_append_date_time(d, "g", -1, 253402300800000); // year 10000
        bson_append_date_time(d, "h", -1, INT64_MIN);
    });
    add([](bson_t *d) {
        // The lengths exercise base64 padding: 17 bytes end in one =, 16 in two, and 15 or 3 in
        // none. The 15-byte entry has the UUID subtype but not a UUID's length, so its subtype
        // must be kept without the UUID text form.
        const uint8_t bytes[17] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 255};
        bson_append_binary(d, "generic", -1, BSON_SUBTYPE_BINARY, bytes, 17);
        bson_append_binary(d, "empty", -1, BSON_SUBTYPE_BINARY, bytes, 0);
        bson_append_binary(d, "uuid", -1, BSON_SUBTYPE_UUID, bytes, 16);
        bson_append_binary(d, "uuid15", -1, BSON_SUBTYPE_UUID, bytes, 15);
        bson_append_binary(d, "old", -1, BSON_SUBTYPE_UUID_DEPRECATED, bytes, 16);
        bson_append_binary(d, "md5", -1, BSON_SUBTYPE_MD5, bytes, 16);
        bson_append_binary(d, "user", -1, bson_subtype_t(0x80), bytes, 3);
    });
    // Both halves of a timestamp are unsigned 32-bit numbers; the maximum would turn negative if
    // either passed through a signed int.
    add([](bson_t *d) {
        bson_append_timestamp(d, "a", -1, 0, 0);
        bson_append_timestamp(d, "b", -1, UINT32_MAX, UINT32_MAX);
        bson_append_timestamp(d, "c", -1, 1700000000, 7);
    });
    add([](bson_t *d) {
        // The pattern holds a slash, a backslash and a quote, each of which means something in one
        // of the text forms.
        bson_append_regex(d, "a", -1, "^a/b\\d\"", "im");
        bson_append_regex(d, "b", -1, "", "");
    });
    add([](bson_t *d) {
        bson_append_minkey(d, "min", -1);
        bson_append_maxkey(d, "max", -1);
    });
    // Empty containers must remain a document and an array. The repeated key is legal in BSON, and
    // a reader that collected fields in a map would lose the first value.
    add([](bson_t *d) {
        bson_t empty = BSON_INITIALIZER;
        bson_append_document(d, "e", -1, &empty);
        bson_append_array(d, "a", -1, &empty);
        bson_append_int32(d, "dup", -1, 1);
        bson_append_int32(d, "dup", -1, 2);
        // The appends copied the empty document, so it can be released here.
        bson_destroy(&empty);
    });
    return out;
}

// Gives each corpus test its own freshly built documents.
class ExtendedJsonCorpus : public ::testing::Test {
protected:
    void SetUp() override { docs = corpus(); }
    // Runs even when a fatal assertion leaves the test body early, so the documents are freed on
    // that path too.
    void TearDown() override
    {
        for (Owned *d : docs)
            delete d;
    }
    std::vector<Owned *> docs;
};

// libbson's canonical text reads back through our reader to the same bytes, and our compact and
// pretty texts read back through both readers to the same bytes.
TEST_F(ExtendedJsonCorpus, CanonicalTextAndOwnTextsRoundTripAgainstLibbson)
{
    for (Owned *d : docs) {
        const std::string libbsonText = canonical(d->doc);
        auto fromLibbson = parseDocument(libbsonText);
        // Fatal because the next check dereferences the result; the error text is printed beside
        // the input.
        ASSERT_TRUE(fromLibbson) << libbsonText << ": " << fromLibbson.error().description();
        EXPECT_TRUE(sameBytes(fromLibbson->get(), d->doc)) << libbsonText;

        // The shell style is left out because it does not keep types: it writes NumberLong(5) as
        // plain 5.
        for (Style style : {Style::compact, Style::pretty}) {
            const std::string own = render(*d->doc, style);
            auto back = parseDocument(own);
            ASSERT_TRUE(back) << own << ": " << back.error().description();
            EXPECT_TRUE(sameBytes(back->get(), d->doc)) << own;

            bson_error_t error;
            // libbson reads our text independently, so a mistake shared by our own reader and
            // writer would still show up. The length is passed explicitly, and a refused text
            // leaves a null document and fills in error.
            Owned oracle(bson_new_from_json(reinterpret_cast<const uint8_t *>(own.data()), ssize_t(own.size()), &error));
            ASSERT_NE(oracle.doc, nullptr) << own << ": " << error.message;
            EXPECT_TRUE(sameBytes(oracle.doc, d->doc)) << own << "\nlibbson: " << canonical(oracle.doc);
        }
    }
}

// libbson's relaxed text reads the same through our reader as through libbson's.
TEST_F(ExtendedJsonCorpus, RelaxedTextReadsAsLibbsonReadsIt)
{
    for (Owned *d : docs) {
        const std::string text = relaxed(d->doc);
        bson_error_t error;
        // The reference is libbson's reading of the relaxed text, not the corpus document, whose
        // number types that text may have lost.
        Owned oracle(bson_new_from_json(reinterpret_cast<const uint8_t *>(text.data()), ssize_t(text.size()), &error));
        auto ours = parseDocument(text);
        if (!oracle.doc) {
            // libbson writes a date past the year 9999 as a text its own reader refuses; ours
            // keeps it as the plain document it is.
            ASSERT_TRUE(ours) << text;
            // 253402300800000 ms is exactly the start of year 10000, the date expected here. A
            // text that libbson refused for some other reason would lack it and fail.
            EXPECT_NE(render(*ours, Style::compact).find(R"({"$date": "10000-01-01T00:00:00Z"})"), std::string::npos);
            continue;
        }
        ASSERT_TRUE(ours) << text << ": " << ours.error().description();
        EXPECT_TRUE(sameBytes(ours->get(), oracle.doc)) << text << "\nours: " << canonical(ours->get())
                                                        << "\nlibbson: " << canonical(oracle.doc);
    }
}

// Both 64-bit halves are compared, so a value that is equal but has another exponent fails. The
// last text has 34 digits and E+6144; the 33 digits after the point bring its exponent down to
// 6111, the highest one stored.
TEST(ExtendedJsonDecimal, TextsMatchLibbsonBothWays)
{
    const char *texts[] = {"1.50", "0", "-0", "1E+3", "1E-7", "0.005", "0.000001", "0.0000001", "123.456E-20",
                           "9999999999999999999999999999999999", "-1.23E+6111", "1E-6176", "1E+6111", "42",
                           "-987654321.0123456789", "1.000000000000000000000000000000000E+6144"};
    for (const char *t : texts) {
        bson_decimal128_t oracle, ours;
        ASSERT_TRUE(bson_decimal128_from_string(t, &oracle)) << t;
        ASSERT_TRUE(parseDecimal(t, ours)) << t;
        EXPECT_EQ(ours.high, oracle.high) << t;
        EXPECT_EQ(ours.low, oracle.low) << t;
        // The libbson constant sizes the buffer for the longest text bson_decimal128_to_string can
        // write.
        char text[BSON_DECIMAL128_STRING];
        bson_decimal128_to_string(&oracle, text);
        EXPECT_EQ(decimalText(oracle), text) << t;
    }
    bson_decimal128_t value;
    EXPECT_FALSE(parseDecimal("12345678901234567890123456789012345", value)); // 35 digits
    // One past the highest exponent, and refused even though the same value could be written as
    // 10E6111.
    EXPECT_FALSE(parseDecimal("1E6112", value));
    EXPECT_FALSE(parseDecimal("1E", value));
    // parseDecimal takes finite numbers only. The corpus holds infinite decimals that must still
    // read back, so the document reader handles those words apart from this function.
    EXPECT_FALSE(parseDecimal("Infinity", value));
    EXPECT_FALSE(parseDecimal("1x", value));
}

// Turns a failure into text with an "error: " prefix, so one table can list accepted and refused
// inputs side by side.
std::string compactOf(std::string_view text)
{
    auto doc = parseDocument(text);
    return doc ? render(*doc, Style::compact) : "error: " + doc.error().description();
}

TEST(ExtendedJsonReader, ShellSyntaxAndWrappers)
{
    // A wrapper with content that does not fit, such as $oid "xyz" or $date "31/01/2024", stays a
    // plain document instead of failing. Numbers keep their kind: 5.0 remains a double, while
    // 9223372036854775808, one past the 64-bit range, becomes one. A date with +02:00 moves from
    // 12:00 to 10:00 UTC. $regex with $options stays as written, whereas /…/mi becomes a regular
    // expression with its options sorted to im.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{$set: {'a.b': 1,},}", R"({"$set": {"a.b": 1}})"},
        {R"({"_id": {"$oid": "65b9f8a0c1d2e3f405162738"}})", R"({"_id": {"$oid": "65b9f8a0c1d2e3f405162738"}})"},
        {R"({"$oid": "xyz"})", R"({"$oid": "xyz"})"},
        {R"({"n": 5, "m": 5000000000, "d": 5.0, "e": 1e3, "l": {"$numberLong": "5"}})",
         R"({"n": 5, "m": 5000000000, "d": 5.0, "e": 1000.0, "l": {"$numberLong": "5"}})"},
        {R"({"a": {"$date": {"$numberLong": "1700000000000"}}, "b": {"$date": 1700000000000}})",
         R"({"a": {"$date": "2023-11-14T22:13:20.000Z"}, "b": {"$date": "2023-11-14T22:13:20.000Z"}})"},
        {R"({"d": {"$date": "2024-01-31"}, "x": {"$date": "31/01/2024"}})",
         R"({"d": {"$date": "2024-01-31T00:00:00.000Z"}, "x": {"$date": "31/01/2024"}})"},
        {R"({"d": {"$date": "2024-01-31T12:00:00+02:00"}})", R"({"d": {"$date": "2024-01-31T10:00:00.000Z"}})"},
        {R"({"q": {"$regex": "^a", "$options": "i"}, "r": /^a\/b/mi})",
         R"({"q": {"$regex": "^a", "$options": "i"}, "r": {"$regularExpression": {"pattern": "^a\\/b", "options": "im"}}})"},
        {"{d: ISODate('2024-01-31T10:00:00Z'), e: new Date(\"2024-01-31T10:00:00.500Z\")}",
         R"({"d": {"$date": "2024-01-31T10:00:00.000Z"}, "e": {"$date": "2024-01-31T10:00:00.500Z"}})"},
        {"[1, 2, ]", "error: JSON non valido (carattere 1): serve un oggetto { … }"},
        {"{a: [1, 2, ]}", R"({"a": [1, 2]})"},
        {"{s: '\\uD83D\\uDE00|\\u00e9|\\q|\"'}", R"({"s": "|é|q|\""})"},
        {R"({"x": {"$numberDouble": "-Infinity"}, "y": NaN, "z": Infinity})",
         R"({"x": {"$numberDouble": "-Infinity"}, "y": {"$numberDouble": "NaN"}, "z": {"$numberDouble": "Infinity"}})"},
        {"{d: NumberDecimal('1.50'), l: NumberLong(7), i: NumberInt('8'), t: Timestamp(1, 2)}",
         R"({"d": {"$numberDecimal": "1.50"}, "l": {"$numberLong": "7"}, "i": 8, "t": {"$timestamp": {"t": 1, "i": 2}}})"},
        {"{u: UUID('00112233-4455-6677-8899-aabbccddeeff'), b: BinData(5, 'AAE=')}",
         R"({"u": {"$uuid": "00112233-4455-6677-8899-aabbccddeeff"}, "b": {"$binary": {"base64": "AAE=", "subType": "05"}}})"},
        {"// comment\n{a: 1} /* closed */", R"({"a": 1})"},
        {"{a: 1} /* unclosed", R"({"a": 1})"},
        {"{n: 9223372036854775808, e: 1e15, f: 0.1, g: 1e-300}", R"({"n": 9.223372036854776e+18, "e": 1e+15, "f": 0.1, "g": 1e-300})"},
        {"  \n ", "{}"},
        {"{a: {$minKey: 1}, b: {$maxKey: 0}, c: null, u: undefined, t: true}",
         R"({"a": {"$minKey": 1}, "b": {"$maxKey": 1}, "c": null, "u": null, "t": true})"},
    };
    for (const auto &[text, expected] : cases)
        EXPECT_EQ(compactOf(text), expected) << text;
}

TEST(ExtendedJsonReader, ErrorsCarryMessageAndScalarOffset)
{
    // The offset counts characters, not bytes: in {"é": x} the error after x is at 7, though é
    // takes two bytes and a byte count would give 8.
    struct Case {
        std::string_view text;
        std::string_view message;
        std::size_t offset;
    };
    // A bare word that is no known constant is read as a function name, so True fails for want of
    // an opening parenthesis. A bad argument is reported after the whole call: ObjectId('xyz')
    // spans 4 to 18 and the offset is 19. A NUL in a key is refused at the key's opening quote,
    // since BSON ends a key with that character. Unclosed text is reported at its end.
    const Case cases[] = {
        {"[]", "serve un oggetto { … }", 0},
        {"{} x", "testo in eccesso dopo il valore", 3},
        {"{a: [1 2]}", "atteso «]»", 7},
        {"{\"é\": x}", "atteso «(»", 7},
        {"{a: -Infinity}", "numero non valido «-»", 5},
        {"{a: ObjectId('xyz')}", "ObjectId non valido", 19},
        {"{a: ISODate(1700000000000)}", "data non valida «1700000000000»", 26},
        {"{a: NumberDecimal('12345678901234567890123456789012345')}", "NumberDecimal", 56},
        {"{a: foo(1)}", "funzione sconosciuta «foo»", 10},
        {"{a: f(1,)}", "carattere inatteso «)»", 8},
        {"{a: True}", "atteso «(»", 8},
        {"{a: 'abc", "stringa non chiusa", 8},
        {"{a: 'abc\\", "stringa non chiusa", 9},
        {"{a: '\\u12'}", "sequenza \\u non valida", 7},
        {"{a: /abc", "espressione regolare non chiusa", 8},
        {"{a: 1 /* open", "atteso «}»", 14},
        {"{a: /* open", "valore mancante", 12},
        {"{/* open", "chiave mancante", 9},
        {"{a: 1, 'b\\u0000': [1]}", "chiave con il carattere NUL", 7},
        {"{a: new /* open", "atteso «(»", 16},
        {"{a: [,1]}", "carattere inatteso «,»", 5},
        {"{: 1}", "chiave mancante", 1},
        {"{a 1}", "atteso «:»", 3},
        {"{a: 1", "atteso «}»", 5},
        {"{a: 1-2}", "numero non valido «1-2»", 7},
    };
    for (const Case &c : cases) {
        auto doc = parseDocument(c.text);
        ASSERT_FALSE(doc) << c.text;
        EXPECT_EQ(doc.error().message, c.message) << c.text;
        EXPECT_EQ(doc.error().offset, c.offset) << c.text;
    }
    // The offset is zero-based, while the message shown to the user counts from one.
    EXPECT_EQ((ParseError{"valore mancante", 0}).description(), "JSON non valido (carattere 1): valore mancante");
    // Blank text is an error for parseValue, although parseDocument reads it as an empty document.
    auto blank = parseValue("  ");
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error(), (ParseError{"valore mancante", 2}));
}

TEST(ExtendedJsonReader, NestingIsBoundedAndTextIsNeverOverrun)
{
    auto nested = [](int depth) { return std::string(std::size_t(depth), '[') + std::string(std::size_t(depth), ']'); };
    EXPECT_TRUE(parseValue(nested(maxNesting)));
    // The first bracket beyond the limit sits at index maxNesting, because the brackets before it
    // take indexes 0 to maxNesting - 1.
    auto deep = parseValue(nested(maxNesting + 1));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().offset, std::size_t(maxNesting));
    // Documents need their own builder because each level carries a key; the number 1 fills the
    // innermost one.
    auto docs = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i)
            s += "{a:";
        return s + "1" + std::string(std::size_t(depth), '}');
    };
    EXPECT_TRUE(parseDocument(docs(maxNesting)));
    EXPECT_FALSE(parseDocument(docs(maxNesting + 1)));
    // The depth limit has to stop this during descent, before recursion 100000 levels deep could
    // exhaust the stack.
    EXPECT_FALSE(parseDocument(std::string(100000, '{')));
    EXPECT_FALSE(parseValue(std::string(100000, '[')));

    // Every prefix of a text with every construct either reads or fails with an offset inside it.
    const std::string full =
        "{a: 'x\\u00e9', \"b\": [1, 2.5, -3e2], c: /re\\/x/gi, d: ObjectId('65b9f8a0c1d2e3f405162738'), "
        "e: {$date: '2024-01-31T10:00:00.000Z'}, /* c */ f: NumberDecimal('1.5'), // l\n g: null}";
    // Cutting at each position lands inside escapes, comments, numbers and calls in turn. The text
    // is plain ASCII, so character offsets can be compared with the byte length. Some prefixes are
    // valid, such as the empty one, so success is accepted too.
    for (std::size_t n = 0; n < full.size(); ++n) {
        const std::string prefix = full.substr(0, n);
        auto doc = parseDocument(prefix);
        if (!doc) {
            EXPECT_LE(doc.error().offset, prefix.size() + 2) << prefix;
        }
    }
    // Text that is not UTF-8 reads as replacement characters, not as bytes past its end.
    auto bad = parseDocument(std::string("{a: '\xff\xfe\xc3'}"));
    ASSERT_TRUE(bad);
    // EF BF BD is the replacement character, one for each bad byte. \xc3 announces a second byte,
    // but the closing quote follows; had the quote been taken as that byte, the string would not
    // have ended there.
    EXPECT_EQ(render(*bad, Style::compact), "{\"a\": \"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

TEST(ExtendedJsonWriter, StylesAndLayout)
{
    auto doc = parseDocument("{a: 1, b: [1, 2], c: {}}");
    ASSERT_TRUE(doc);
    // Pretty text indents by two spaces per level, keeps an empty container on one line and ends
    // without a line break.
    EXPECT_EQ(render(*doc, Style::pretty), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {}\n}");
    EXPECT_EQ(render(*doc, Style::compact), R"({"a": 1, "b": [1, 2], "c": {}})");

    auto values = parseDocument("{l: NumberLong(5), big: NumberLong('5000000000'), o: ObjectId('65b9f8a0c1d2e3f405162738'),"
                                " d: {$date: 0}, u: UUID('00112233-4455-6677-8899-aabbccddeeff'), b: BinData(0, 'AAE='),"
                                " n: NumberDecimal('1.50'), t: Timestamp(1, 2), r: /a\\/b/i, x: NaN, y: -1e400}");
    ASSERT_TRUE(values);
    // Shell style prefers calls and bare numbers to $ wrappers. The input -1e400 is beyond the
    // range of a double, so it was read as negative infinity and prints as such.
    EXPECT_EQ(render(*values, Style::shell),
              "{\"l\": 5, \"big\": 5000000000, \"o\": ObjectId('65b9f8a0c1d2e3f405162738'), "
              "\"d\": ISODate('1970-01-01T00:00:00.000Z'), \"u\": UUID('00112233-4455-6677-8899-aabbccddeeff'), "
              "\"b\": BinData(0, 'AAE='), \"n\": NumberDecimal('1.50'), \"t\": Timestamp(1, 2), \"r\": /a\\/b/i, "
              "\"x\": NaN, \"y\": -Infinity}");

    // Code values are appended through libbson directly, so this part tests the writer without
    // relying on the reader.
    bson_t *code = bson_new();
    bson_append_code(code, "c", -1, "function() { return \"x\"; }");
    bson_t scope = BSON_INITIALIZER;
    bson_append_int32(&scope, "v", -1, 1);
    bson_append_code_with_scope(code, "s", -1, "v", &scope);
    EXPECT_EQ(render(*code, Style::compact),
              R"({"c": {"$code": "function() { return \"x\"; }"}, "s": {"$code": "v", "$scope": {"v": 1}}})");
    // The append copied the scope, so both documents are destroyed separately.
    bson_destroy(&scope);
    bson_destroy(code);
    // Control characters, DEL and the characters an editor reads back as others are escapes.
    EXPECT_EQ(quoted("a\bb\x7f/"), "\"a\\u0008b\\u007f/\"");
    // A no-break space, a line separator and a direction override look like other characters or
    // like nothing, so they appear as escapes; é is visible and stays as it is.
    EXPECT_EQ(quoted("x\u00a0y\u2028z\u202e\u00e9"), "\"x\\u00a0y\\u2028z\\u202e\u00e9\"");
}

} // namespace
} // namespace pelmar::extjson

namespace pelmar::extjson {
namespace {

// One document yields several texts: shell style for the cells, compact JSON for the id and pretty
// JSON for the whole row.
TEST(ExtendedJsonRows, GridRowsTakeShellFieldsCompactIdAndPrettyDocument)
{
    // The repeated tag and the 301-character string set up the checks on duplicate keys and on
    // cutting long cells.
    auto doc = parseDocument("{_id: ObjectId('65b9f8a0c1d2e3f405162738'), n: NumberLong(5), tag: 'a', tag: 'b',"
                             " long: '" + std::string(301, 'x') + "'}");
    ASSERT_TRUE(doc);
    const DocumentRow row = documentRow(*doc->get());
    EXPECT_EQ(row.idJSON, R"({"$oid": "65b9f8a0c1d2e3f405162738"})");
    // fieldOrder lists tag twice, while fields holds one entry per name, where the last value,
    // "b", wins.
    EXPECT_EQ(row.fieldOrder, (std::vector<std::string>{"_id", "n", "tag", "tag", "long"}));
    EXPECT_EQ(row.fields.at("_id"), "ObjectId('65b9f8a0c1d2e3f405162738')");
    EXPECT_EQ(row.fields.at("n"), "5");
    EXPECT_EQ(row.fields.at("tag"), "\"b\"");
    // The cut counts the opening quote: it and 299 letters make 300 characters, and the ellipsis
    // then replaces the rest, closing quote included.
    EXPECT_EQ(row.fields.at("long"), "\"" + std::string(299, 'x') + "…");
    EXPECT_EQ(row.json, render(*doc, Style::pretty));

    auto noId = parseDocument("{a: 1}");
    ASSERT_TRUE(noId);
    // A document without _id still gets an id text, the JSON word null, rather than an empty
    // string.
    EXPECT_EQ(documentRow(*noId->get()).idJSON, "null");
}

} // namespace
} // namespace pelmar::extjson
