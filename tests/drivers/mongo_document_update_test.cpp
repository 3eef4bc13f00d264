// The write of an edited document judged against the stored bytes: a table of stored documents,
// edits and the replacement each must give (names with dots, "$" and repeats, kept number types,
// nested changes, the _id), and the editor's text of odd characters reading back into the same
// bytes.
#include "drivers/mongo/document_update.h"

#include <gtest/gtest.h>

#include <cstring>

#include "drivers/mongo/mongo_session.h"

namespace pelmar {
namespace {

BsonDocument parsed(std::string_view text)
{
    auto doc = extjson::parseDocument(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : BsonDocument();
}

std::string canonical(const bson_t &doc)
{
    char *json = bson_as_canonical_extended_json(&doc, nullptr);
    std::string out = json ? json : "";
    bson_free(json);
    return out;
}

struct EditCase {
    const char *name;
    const char *stored;
    const char *edited;
    const char *replacement; // canonical Extended JSON; null when nothing is to be written
};

TEST(MongoDocumentUpdate, OnlyTheEditedFieldsChangeEachAtItsOwnPlaceAndType)
{
    const EditCase cases[] = {
        {"a dotted name is its own field", R"({"_id": 1, "a": {"b": 1}, "a.b": 1})",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2})",
         R"({ "_id" : { "$numberInt" : "1" }, "a" : { "b" : { "$numberInt" : "1" } }, "a.b" : { "$numberInt" : "2" } })"},
        {"a repeated name: the second of two", R"({"_id": 1, "k": 1, "k": 2, "n": 0})",
         R"({"_id": 1, "k": 1, "k": 3, "n": 0})",
         R"({ "_id" : { "$numberInt" : "1" }, "k" : { "$numberInt" : "1" }, "k" : { "$numberInt" : "3" }, "n" : { "$numberInt" : "0" } })"},
        {"a field after a repeated name", R"({"_id": 1, "k": 1, "k": 2, "n": 0})",
         R"({"_id": 1, "k": 1, "k": 2, "n": 5})",
         R"({ "_id" : { "$numberInt" : "1" }, "k" : { "$numberInt" : "1" }, "k" : { "$numberInt" : "2" }, "n" : { "$numberInt" : "5" } })"},
        {"a name starting with $", R"({"_id": 1, "$p": 1})", R"({"_id": 1, "$p": 2})",
         R"({ "_id" : { "$numberInt" : "1" }, "$p" : { "$numberInt" : "2" } })"},
        {"a double given a whole number stays a double", R"({"_id": 1, "d": 2.0})", R"({"_id": 1, "d": 3})",
         R"({ "_id" : { "$numberInt" : "1" }, "d" : { "$numberDouble" : "3.0" } })"},
        {"a 64-bit integer stays one", R"({"_id": 1, "l": {"$numberLong": "5"}})", R"({"_id": 1, "l": 6})",
         R"({ "_id" : { "$numberInt" : "1" }, "l" : { "$numberLong" : "6" } })"},
        {"a decimal given a whole number stays a decimal", R"({"_id": 1, "m": {"$numberDecimal": "1.50"}})",
         R"({"_id": 1, "m": 2})", R"({ "_id" : { "$numberInt" : "1" }, "m" : { "$numberDecimal" : "2" } })"},
        {"a double inside a document", R"({"_id": 1, "a": {"x": 1.5, "y": "t"}})", R"({"_id": 1, "a": {"x": 2, "y": "t"}})",
         R"({ "_id" : { "$numberInt" : "1" }, "a" : { "x" : { "$numberDouble" : "2.0" }, "y" : "t" } })"},
        {"a double inside an array", R"({"_id": 1, "v": [1.5, 2.5]})", R"({"_id": 1, "v": [1.5, 4]})",
         R"({ "_id" : { "$numberInt" : "1" }, "v" : [ { "$numberDouble" : "1.5" }, { "$numberDouble" : "4.0" } ] })"},
        {"a double given text becomes text", R"({"_id": 1, "d": 2.0})", R"({"_id": 1, "d": "due"})",
         R"({ "_id" : { "$numberInt" : "1" }, "d" : "due" })"},
        {"a new field and a removed one", R"({"_id": 1, "a": 1, "b": 2})", R"({"_id": 1, "b": 2, "c": 3})",
         R"({ "_id" : { "$numberInt" : "1" }, "b" : { "$numberInt" : "2" }, "c" : { "$numberInt" : "3" } })"},
        {"the _id left out is kept", R"({"_id": 1, "a": 1})", R"({"a": 2})",
         R"({ "_id" : { "$numberInt" : "1" }, "a" : { "$numberInt" : "2" } })"},
        {"nothing changed", R"({"_id": 1, "d": 2.0, "k": 1, "k": 2})", R"({"_id": 1, "d": 2.0, "k": 1, "k": 2})",
         nullptr},
        {"a double's whole number is no change", R"({"_id": 1, "d": 2.0})", R"({"_id": 1, "d": 2})", nullptr},
    };
    for (const EditCase &c : cases) {
        const BsonDocument stored = parsed(c.stored), edited = parsed(c.edited);
        auto write = mongo_update::guardedReplacement(*stored.get(), *edited.get());
        ASSERT_TRUE(write) << c.name << ": " << write.error();
        if (!c.replacement) {
            EXPECT_FALSE(write->has_value()) << c.name;
            continue;
        }
        ASSERT_TRUE(write->has_value()) << c.name;
        EXPECT_EQ(canonical(*(*write)->replacement.get()), c.replacement) << c.name;
        // A top-level "$" name goes in no replacement: the write is then a pipeline of the fields.
        EXPECT_EQ((*write)->pipeline.has_value(), std::string_view(c.edited).find("\"$") != std::string_view::npos)
            << c.name;
        // The guard names the _id and the whole stored document, byte for byte.
        bson_iter_t it, literal;
        ASSERT_TRUE(bson_iter_init(&it, (*write)->filter.get()));
        ASSERT_TRUE(bson_iter_find_descendant(&it, "$expr.$eq.1.$literal", &literal)) << c.name;
        uint32_t length = 0;
        const uint8_t *data = nullptr;
        bson_iter_document(&literal, &length, &data);
        ASSERT_EQ(length, stored.get()->len) << c.name;
        EXPECT_EQ(std::memcmp(data, bson_get_data(stored.get()), length), 0) << c.name;
        EXPECT_EQ(std::string_view(bson_iter_key(&literal)), "$literal");
    }
}

TEST(MongoDocumentUpdate, AChangedIdOrAMissingOneIsRefused)
{
    const struct {
        const char *stored;
        const char *edited;
        std::string_view reason;
    } cases[] = {
        {R"({"_id": 1, "a": 1})", R"({"_id": 2, "a": 1})", mongo_update::idChangeMessage},
        {R"({"_id": 1, "a": 1})", R"({"_id": "1", "a": 1})", mongo_update::idChangeMessage},
        {R"({"_id": 1.5, "a": 1})", R"({"_id": 2, "a": 1})", mongo_update::idChangeMessage},
        {R"({"_id": 1, "a": 1})", R"({"_id": 1, "_id": 1, "a": 1})", "Il documento modificato ha più di un campo _id."},
        {R"({"a": 1})", R"({"a": 2})", "Il documento letto non ha un _id: non si può modificare da qui."},
    };
    for (const auto &c : cases) {
        const BsonDocument stored = parsed(c.stored), edited = parsed(c.edited);
        auto write = mongo_update::guardedReplacement(*stored.get(), *edited.get());
        ASSERT_FALSE(write) << c.edited;
        EXPECT_EQ(write.error(), c.reason) << c.edited;
    }
    // A double _id given the same whole number is the same _id.
    const BsonDocument stored = parsed(R"({"_id": 2.0, "a": 1})"), edited = parsed(R"({"_id": 2, "a": 3})");
    auto write = mongo_update::guardedReplacement(*stored.get(), *edited.get());
    ASSERT_TRUE(write) << write.error();
    EXPECT_TRUE(write->has_value());
}

// The editor's text is the pretty rendering; characters a text editor changes as it reads its
// text back (no-break space, line and paragraph separators, invisible marks) are escapes in it, so
// that an untouched field reads back into its stored bytes.
TEST(MongoDocumentUpdate, OddCharactersReadBackIntoTheStoredBytes)
{
    const char *texts[] = {"x\u00a0y", "a\u2028b", "a\u2029b", "r\rn\n", "zw\u200bj", "bidi\u202eevil",
                           "bom\ufeff", "c1\u0085", "del\x7f", "plain àé 日本 😀"};
    for (const char *text : texts) {
        BsonDocument stored;
        BSON_APPEND_INT32(stored.get(), "_id", 1);
        BSON_APPEND_UTF8(stored.get(), text, text); // as a name and as a value
        const std::string shown = extjson::render(stored, extjson::Style::pretty);
        for (const char *changed : {"\u00a0", "\u2028", "\u2029", "\r", "\u200b", "\u202e", "\ufeff", "\u0085"})
            EXPECT_EQ(shown.find(changed), std::string::npos) << text;
        const BsonDocument back = parsed(shown);
        ASSERT_EQ(back.get()->len, stored.get()->len) << text;
        EXPECT_EQ(std::memcmp(bson_get_data(back.get()), bson_get_data(stored.get()), stored.get()->len), 0) << text;
    }
}

TEST(MongoDocumentUpdate, AWriteConcernErrorIsAFailure)
{
    const BsonDocument reply = parsed(
        R"({"n": 1, "ok": 1, "writeConcernError": {"code": 64, "errmsg": "waiting for replication timed out"}})");
    auto outcome = commandOutcome(*reply.get());
    ASSERT_FALSE(outcome);
    ASSERT_NE(outcome.error().databaseError(), nullptr);
    EXPECT_EQ(outcome.error().databaseError()->code, "64");
    EXPECT_EQ(outcome.error().databaseError()->message,
              "Scrittura non confermata dal server: waiting for replication timed out");
    EXPECT_TRUE(commandOutcome(*parsed(R"({"n": 1, "ok": 1})").get()));
}

} // namespace
} // namespace pelmar
