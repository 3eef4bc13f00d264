// Documents of every BSON type and edge, made by a seeded generator (each type at each depth, in
// documents and arrays, under odd names: not UTF-8, empty, dotted, "$"-prefixed, repeated; texts
// that are not UTF-8, regular expressions with unsorted options, code with scope, values that look
// like Extended JSON wrappers), stored as bytes in tests/peers/mongo_hostile_peer.py, read, shown
// as the editor shows them, edited in one unrelated field and saved through the session's real
// update: every other element must come back byte for byte. Then the values the text cannot carry,
// changed or copied in the text, must be refused with nothing written.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "core/base/utf8.h"
#include "core/document/text_image.h"
#include "drivers/mongo/mongo_session.h"
#include "tests/support/hostile_peers.h"
#include "tests/support/mongo_hostile_session.h"

namespace pelmar {
namespace {

std::string le32(std::int32_t value)
{
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = char((std::uint32_t(value) >> (8 * i)) & 0xff);
    return out;
}

std::string le64(std::int64_t value)
{
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i)
        out[std::size_t(i)] = char((std::uint64_t(value) >> (8 * i)) & 0xff);
    return out;
}

std::string cstring(std::string_view text)
{
    return std::string(text) + '\0';
}

std::string bsonString(std::string_view text)
{
    return le32(std::int32_t(text.size() + 1)) + std::string(text) + '\0';
}

std::string doubleBytes(double value)
{
    std::string out(8, '\0');
    std::memcpy(out.data(), &value, 8);
    return out;
}

std::string decimalBytes(const char *text)
{
    bson_decimal128_t value;
    EXPECT_TRUE(bson_decimal128_from_string(text, &value)) << text;
    return le64(std::int64_t(value.low)) + le64(std::int64_t(value.high));
}

// A document's bytes written element by element, so that names and values can be anything BSON
// holds, not only what an appender would write.
struct RawDoc {
    std::string body;
    void add(std::uint8_t type, std::string_view key, std::string_view value)
    {
        body += char(type);
        body += cstring(key);
        body += value;
    }
    std::string bytes() const { return le32(std::int32_t(4 + body.size() + 1)) + body + '\0'; }
};

struct Leaf {
    const char *name;
    std::uint8_t type;
    std::string value;
};

const std::string oid = std::string("\x65\x10\x20\x30\x40\x50\x60\x70\x80\x90\xa0\xb0", 12);

std::vector<Leaf> leaves()
{
    RawDoc scope;
    scope.add(0x10, "x", le32(1));
    scope.add(0x02, "t\xff", bsonString("s\xfe"));
    const std::string code = bsonString("function () { return x; }");
    RawDoc wrapperOid, wrapperLong, wrapperDate, wrapperUndefined;
    wrapperOid.add(0x02, "$oid", bsonString("0123456789abcdef01234567"));
    wrapperLong.add(0x02, "$numberLong", bsonString("5"));
    wrapperDate.add(0x02, "$date", bsonString("2024-01-31T10:00:00.000Z"));
    wrapperUndefined.add(0x08, "$undefined", "\x01");
    return {
        {"double", 0x01, doubleBytes(1.5)},
        {"double NaN", 0x01, doubleBytes(std::numeric_limits<double>::quiet_NaN())},
        {"double -0", 0x01, doubleBytes(-0.0)},
        {"double -Infinity", 0x01, doubleBytes(-std::numeric_limits<double>::infinity())},
        {"double whole", 0x01, doubleBytes(4.0)},
        {"string", 0x02, bsonString("testo àé 日本")},
        {"string not UTF-8", 0x02,
         bsonString("a\xff\xfe"
                    "b")},
        {"string cut sequence", 0x02, bsonString("euro \xe2\x82")},
        {"string surrogate bytes", 0x02, bsonString("\xed\xa0\x80")},
        {"string with NUL", 0x02, bsonString(std::string("a\0b", 3))},
        {"string placeholder look-alike", 0x02, bsonString("BSON di tipo 0x0c")},
        {"binary", 0x05, le32(3) + '\0' + "abc"},
        {"binary UUID", 0x05, le32(16) + '\x04' + std::string("0123456789abcdef")},
        {"binary user subtype", 0x05, le32(2) + '\x80' + std::string("\xff\x00", 2)},
        {"undefined", 0x06, ""},
        {"ObjectId", 0x07, oid},
        {"bool", 0x08, "\x01"},
        {"date", 0x09, le64(1706695200000)},
        {"date out of ISO range", 0x09, le64(std::int64_t(1) << 60)},
        {"null", 0x0A, ""},
        {"regex unsorted options", 0x0B, cstring("a+b") + cstring("xi")},
        {"regex not UTF-8", 0x0B, cstring("\xff+") + cstring("m")},
        {"DBPointer", 0x0C, bsonString("db.coll") + oid},
        {"code", 0x0D, code},
        {"code not UTF-8", 0x0D, bsonString("x\xff")},
        {"symbol", 0x0E, bsonString("simbolo")},
        {"code with scope", 0x0F, le32(std::int32_t(4 + code.size() + scope.bytes().size())) + code + scope.bytes()},
        {"int32", 0x10, le32(-7)},
        {"timestamp", 0x11, le64((std::int64_t(1700000000) << 32) | 3)},
        {"int64 small", 0x12, le64(5)},
        {"int64 large", 0x12, le64(std::int64_t(1) << 40)},
        {"decimal", 0x13, decimalBytes("1.50")},
        {"decimal NaN", 0x13, decimalBytes("NaN")},
        {"decimal -0", 0x13, decimalBytes("-0")},
        {"min key", 0xFF, ""},
        {"max key", 0x7F, ""},
        {"document like an ObjectId", 0x03, wrapperOid.bytes()},
        {"document like a long", 0x03, wrapperLong.bytes()},
        {"document like a date", 0x03, wrapperDate.bytes()},
        {"document like undefined", 0x03, wrapperUndefined.bytes()},
    };
}

const char *const names[] = {"a", "b.c", "$k", "", "\xff\xfe", "n\xc3", "é", "k", "k", "_id", "x y"};

// One generated document: {_id: n, …, "zz_edit": 0, …} with the edited field at a random place.
class Corpus {
public:
    explicit Corpus(unsigned seed) : m_random(seed) {}

    std::string document(int id)
    {
        const int count = pick(1, 6);
        std::vector<std::string> keys;
        bool dollar = false;
        for (int i = 0; i < count; ++i) {
            std::string key = names[pick(0, int(std::size(names)) - 1)];
            // _id is the document's own.
            if (key == "_id")
                key = "id2";
            dollar = dollar || (!key.empty() && key[0] == '$');
            keys.push_back(std::move(key));
        }
        // A "$" name beside a repeated one cannot be written at the top level (another test shows
        // it refused): such a document gets its repeats renamed.
        if (dollar)
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (std::find(keys.begin(), keys.begin() + std::ptrdiff_t(i), keys[i]) !=
                    keys.begin() + std::ptrdiff_t(i))
                    keys[i] += std::to_string(i);
        RawDoc doc;
        doc.add(0x10, "_id", le32(id));
        const int edited = pick(0, count);
        for (int i = 0; i <= count; ++i) {
            if (i == edited)
                doc.add(0x10, "zz_edit", le32(0));
            if (i < count)
                addValue(doc, keys[std::size_t(i)], 1);
        }
        return doc.bytes();
    }

private:
    int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(m_random); }

    void addValue(RawDoc &doc, std::string_view key, int depth)
    {
        const int choice = pick(0, 9);
        if (depth < 4 && choice >= 8) {
            const bool array = choice == 9;
            RawDoc child;
            const int count = pick(0, 4);
            for (int i = 0; i < count; ++i) {
                // An array's names are its places; now and then odd ones, as stored arrays can hold.
                std::string childKey = array ? (pick(0, 9) == 0 ? std::string("x") : std::to_string(i))
                                             : std::string(names[pick(0, int(std::size(names)) - 1)]);
                addValue(child, childKey, depth + 1);
            }
            doc.add(array ? 0x04 : 0x03, key, child.bytes());
            return;
        }
        static const std::vector<Leaf> all = leaves();
        const Leaf &leaf = all[std::size_t(pick(0, int(all.size()) - 1))];
        doc.add(leaf.type, key, leaf.value);
    }

    std::mt19937 m_random;
};

bson_t view(const std::string &bytes)
{
    bson_t out;
    EXPECT_TRUE(bson_init_static(&out, reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size()));
    return out;
}

bool put(MongoSession &session, const std::string &document)
{
    RawDoc command;
    command.add(0x10, "storePut", le32(1));
    command.add(0x03, "document", document);
    const std::string bytes = command.bytes();
    const bson_t cmd = view(bytes);
    auto reply = session.run(cmd, "store");
    EXPECT_TRUE(reply) << errorMessage(reply.error());
    return bool(reply);
}

std::optional<DocumentRow> read(MongoSession &session)
{
    auto rows = session.find("store", "docs", "{}", "{}", 0, 10);
    EXPECT_TRUE(rows) << (rows ? "" : errorMessage(rows.error()));
    if (!rows || rows->size() != 1)
        return std::nullopt;
    return (*rows)[0];
}

// The bytes as escapes, for a failure's message.
std::string shown(const std::string &bytes)
{
    std::string out;
    for (unsigned char c : bytes)
        out += fmt::format("{:02x}", c);
    return out;
}

std::size_t firstDifference(const std::string &a, const std::string &b)
{
    std::size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at])
        ++at;
    return at;
}

// A session on a peer of its own, whose store keeps each document's bytes as given.
struct MongoRoundTrip : ::testing::Test {
    test::MongoHostilePeer peer;
    std::shared_ptr<MongoSession> session;
    void SetUp() override
    {
        ASSERT_GT(peer.port(), 0);
        session = test::openHostileMongo(peer.port());
        ASSERT_TRUE(session);
    }
};

TEST_F(MongoRoundTrip, EditingOneFieldKeepsEveryOtherElementByteForByte)
{
    constexpr unsigned seed = 120;
    Corpus corpus(seed);
    for (int n = 0; n < 160; ++n) {
        const std::string original = corpus.document(n);
        const std::string label =
            "corpus document " + std::to_string(n) + " of seed " + std::to_string(seed) + ", bytes " + shown(original);
        ASSERT_TRUE(put(*session, original)) << label;
        const auto row = read(*session);
        ASSERT_TRUE(row) << label;
        ASSERT_EQ(row->bson, original) << label << ": the peer or the read changed the bytes";
        // The editor shows the text with every byte that is not UTF-8 as U+FFFD; the raw text too.
        for (const bool editorText : {true, false}) {
            ASSERT_TRUE(put(*session, original)) << label;
            std::string text = editorText ? decodeUTF8ReplacingInvalid(row->json) : row->json;
            const auto at = text.find("\"zz_edit\": 0");
            ASSERT_NE(at, std::string::npos) << label << "\n" << text;
            text.replace(at, std::strlen("\"zz_edit\": 0"), "\"zz_edit\": 1");
            auto written = session->update("store", "docs", row->idJSON, row->bson, text);
            ASSERT_TRUE(written) << label << ": " << errorMessage(written.error()) << "\n" << text;
            // The expected bytes: the original with the edited int32 set to 1.
            std::string expected = original;
            const bson_t doc = view(original);
            bson_iter_t it;
            ASSERT_TRUE(bson_iter_init_find(&it, &doc, "zz_edit"));
            expected[std::size_t(it.raw + it.d1 - bson_get_data(&doc))] = '\x01';
            const auto after = read(*session);
            ASSERT_TRUE(after) << label;
            EXPECT_EQ(after->bson, expected)
                << label << (editorText ? " (editor text)" : " (raw text)") << ": first difference at byte "
                << firstDifference(after->bson, expected) << "\nwritten " << shown(after->bson);
            if (after->bson != expected)
                return;
        }
    }
}

std::string single(std::uint8_t type, std::string_view key, const std::string &value)
{
    RawDoc doc;
    doc.add(0x10, "_id", le32(1));
    doc.add(type, key, value);
    return doc.bytes();
}

// Every value the text cannot carry, changed in place or its text copied to another field, is
// refused in Italian and the stored bytes stay; a field beside it edited goes through.
TEST_F(MongoRoundTrip, ValuesTheTextCannotCarryAreNeverWrittenFromTheText)
{
    int checked = 0, unchanged = 0;
    for (const Leaf &leaf : leaves()) {
        const std::string original = single(leaf.type, "v", leaf.value);
        const bson_t doc = view(original);
        if (extjson::uncarriedPaths(doc).empty())
            continue;
        ++checked;
        EXPECT_EQ(extjson::uncarriedPaths(doc), std::vector<std::string>{"v"}) << leaf.name;
        ASSERT_TRUE(put(*session, original)) << leaf.name;
        const auto row = read(*session);
        ASSERT_TRUE(row) << leaf.name;
        const std::string text = decodeUTF8ReplacingInvalid(row->json);
        const auto valueAt = text.find("\"v\": ") + 5;
        const std::string valueText = text.substr(valueAt, text.rfind('\n') - valueAt);
        // The value's text changed: its last digit, else a letter before its last quote.
        std::string changed = valueText;
        if (const auto digit = changed.find_last_of("0123456789"); digit != std::string::npos)
            changed[digit] = char('0' + (changed[digit] - '0' + 1) % 10);
        else if (const auto quote = changed.rfind('"'); quote != std::string::npos)
            changed.insert(quote, "x");
        const std::string edits[] = {
            text.substr(0, valueAt) + changed + "\n}",
            // Its text copied to a new field beside it, and moved to another name.
            text.substr(0, text.rfind('\n')) + ",\n  \"w\": " + valueText + "\n}",
            "{\"_id\": 1, \"w\": " + valueText + "}",
            // Put inside an array.
            "{\"_id\": 1, \"v\": [" + valueText + "]}",
        };
        for (const std::string &edit : edits) {
            // Refused; or, where the reader takes the changed text for the same value (a regular
            // expression's options in another order), taken as no change at all.
            auto written = session->update("store", "docs", row->idJSON, row->bson, edit);
            if (written)
                ++unchanged;
            else
                EXPECT_NE(errorMessage(written.error()).find("non può rappresentare"), std::string::npos)
                    << leaf.name << ": " << errorMessage(written.error());
            const auto after = read(*session);
            ASSERT_TRUE(after);
            EXPECT_EQ(after->bson, original) << leaf.name << " after\n" << edit;
        }
        // Removing it is allowed, and so is an edit beside it.
        auto removed = session->update("store", "docs", row->idJSON, row->bson, "{\"_id\": 1}");
        ASSERT_TRUE(removed) << leaf.name << ": " << errorMessage(removed.error());
        RawDoc only;
        only.add(0x10, "_id", le32(1));
        EXPECT_EQ(read(*session)->bson, only.bytes()) << leaf.name;
        ASSERT_TRUE(put(*session, original));
        auto beside = session->update("store", "docs", row->idJSON, row->bson,
                                      text.substr(0, text.rfind('\n')) + ",\n  \"w\": 2\n}");
        ASSERT_TRUE(beside) << leaf.name << ": " << errorMessage(beside.error());
        RawDoc besideDoc;
        besideDoc.add(0x10, "_id", le32(1));
        besideDoc.add(leaf.type, "v", leaf.value);
        besideDoc.add(0x10, "w", le32(2));
        EXPECT_EQ(read(*session)->bson, besideDoc.bytes()) << leaf.name;
    }
    // Code, code with scope, symbol, DBPointer, undefined, texts and code that are not UTF-8, and
    // documents that read back as other types at least.
    EXPECT_GE(checked, 10);
    EXPECT_LE(unchanged, 1) << "only the regular expression's reordered options read as no change";
}

// A top-level name that begins with "$" is in no replacement the server takes: the changed fields
// go one by one, the others keep their bytes and places; the server's refusals come in Italian
// with its own text beside.
TEST_F(MongoRoundTrip, TopLevelDollarNamesAreEditedFieldByField)
{
    RawDoc stored;
    stored.add(0x10, "_id", le32(1));
    stored.add(0x02, "$where", bsonString("this.a > 1"));
    stored.add(0x0D, "code", bsonString("f()"));
    stored.add(0x10, "n", le32(0));
    stored.add(0x10, "gone", le32(9));
    ASSERT_TRUE(put(*session, stored.bytes()));
    auto row = read(*session);
    ASSERT_TRUE(row);
    auto written =
        session->update("store", "docs", row->idJSON, row->bson,
                        R"j({"_id": 1, "$where": "this.a > 2", "code": {"$code": "f()"}, "n": 0, "new": 3})j");
    ASSERT_TRUE(written) << errorMessage(written.error());
    RawDoc expected;
    expected.add(0x10, "_id", le32(1));
    expected.add(0x02, "$where", bsonString("this.a > 2"));
    expected.add(0x0D, "code", bsonString("f()"));
    expected.add(0x10, "n", le32(0));
    expected.add(0x10, "new", le32(3));
    EXPECT_EQ(read(*session)->bson, expected.bytes());

    // The same document sent whole, as a replacement: the peer refuses it as a server does, and
    // the refusal reads in Italian with the server's words beside.
    auto refused = session->run(*extjson::parseDocument(R"({"update": "docs", "updates": [{"q": {"_id": 1},
        "u": {"_id": 1, "$where": 1}}]})")
                                     ->get(),
                                "store");
    ASSERT_FALSE(refused);
    EXPECT_NE(errorMessage(refused.error()).find("The dollar ($) prefixed field"), std::string::npos);

    // Repeated top-level names beside a "$" name cannot be written either way: refused, nothing sent.
    RawDoc repeated;
    repeated.add(0x10, "_id", le32(1));
    repeated.add(0x10, "$p", le32(1));
    repeated.add(0x10, "k", le32(1));
    repeated.add(0x10, "k", le32(2));
    ASSERT_TRUE(put(*session, repeated.bytes()));
    row = read(*session);
    ASSERT_TRUE(row);
    auto duplicate = session->update("store", "docs", row->idJSON, row->bson, R"({"_id": 1, "$p": 2, "k": 1, "k": 2})");
    ASSERT_FALSE(duplicate);
    EXPECT_NE(errorMessage(duplicate.error()).find("nomi ripetuti"), std::string::npos)
        << errorMessage(duplicate.error());
    EXPECT_EQ(read(*session)->bson, repeated.bytes());
}

TEST_F(MongoRoundTrip, ADeleteThatMatchedNothingIsNoSuccess)
{
    RawDoc stored;
    stored.add(0x10, "_id", le32(1));
    ASSERT_TRUE(put(*session, stored.bytes()));
    auto missing = session->deleteDocument("store", "docs", "2");
    ASSERT_FALSE(missing);
    EXPECT_EQ(errorMessage(missing.error()), DocumentSession::documentGoneMessage);
    EXPECT_TRUE(session->deleteDocument("store", "docs", "1"));
    auto again = session->deleteDocument("store", "docs", "1");
    ASSERT_FALSE(again);
    EXPECT_EQ(errorMessage(again.error()), DocumentSession::documentGoneMessage);
}

} // namespace
} // namespace pelmar
