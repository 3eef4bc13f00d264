// The MongoDB session against the test peer (wire protocol + an in-memory query engine).
#include "drivers/mongo/mongo_session.h"
#include "drivers/mongo/document_update.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/test_env.h"

namespace pelmar {
namespace {

// Passes the given port and leaves TLS off. The callers in these tests give no database, and the
// first test shows that the session then reports "admin" as its default.
ConnectParameters mongoParameters(int port, std::string database = {})
{
    ConnectParameters p;
    p.engine = DatabaseEngine::mongodb;
    p.endpoint = WireEndpoint::tcp(test::env("MONGO_HOST"), port);
    p.database = std::move(database);
    p.tls = TLSMode::disabled;
    return p;
}

// Turns shell-like text, with bare names and single quotes, into BSON. A text that does not parse
// marks the test failed and yields an empty document. It is EXPECT and not ASSERT because a fatal
// gtest assertion returns without a value, which a function with a result cannot do.
BsonDocument command(std::string_view text)
{
    auto doc = extjson::parseDocument(text);
    EXPECT_TRUE(doc) << text;
    return doc ? *doc : BsonDocument();
}

TEST(MongoSession, OpensReadsVersionAndRunsCommands)
{
    auto session = MongoSession::open(mongoParameters(test::envPort("MONGO_PORT")));
    ASSERT_TRUE(session) << session.error().text().description;
    EXPECT_EQ((*session)->engine(), DatabaseEngine::mongodb);
    EXPECT_EQ((*session)->serverVersion(), "5.0.0-minimongo");
    EXPECT_EQ((*session)->defaultDatabase(), "admin");
    EXPECT_TRUE((*session)->ping());

    // The collection list below is compared whole, so the database must hold nothing but what this
    // test inserts.
    const std::string db = test::uniqueName("pm_mongo");
    // The parsed document is a temporary that lives until the end of the full expression, so the
    // pointer from get() stays valid for the whole call to run. Keeping that pointer in a variable
    // for a later line would leave it dangling.
    auto inserted = (*session)->run(*command("{insert: 'people', documents: [{_id: 1, name: 'Ada'}, {_id: 2}]}").get(), db);
    ASSERT_TRUE(inserted) << inserted.error().text().description;
    EXPECT_EQ(extjson::render(*inserted, extjson::Style::compact), R"({"n": 2, "ok": 1})");

    auto databases = (*session)->listDatabases();
    ASSERT_TRUE(databases);
    // Membership is checked and not the whole list, since the server can hold other databases too.
    EXPECT_NE(std::find(databases->begin(), databases->end(), db), databases->end());
    auto collections = (*session)->listCollections(db);
    ASSERT_TRUE(collections);
    EXPECT_EQ(*collections, std::vector<std::string>{"people"});

    auto found = (*session)->run(*command("{find: 'people', filter: {name: 'Ada'}}").get(), db);
    ASSERT_TRUE(found);
    // Only a fragment of the reply is matched, because a find reply wraps the batch in a cursor
    // with other fields. The fragment closes the array after Ada, so it also proves that document
    // 2 was filtered out.
    EXPECT_NE(extjson::render(*found, extjson::Style::compact).find(R"("firstBatch": [{"_id": 1, "name": "Ada"}])"),
              std::string::npos);
    (*session)->close();
    // The version must stay readable after close, while a ping must fail as a connection error and
    // not as a refusal by the server.
    EXPECT_TRUE((*session)->serverVersion() == "5.0.0-minimongo");
    auto closed = (*session)->ping();
    ASSERT_FALSE(closed);
    ASSERT_NE(closed.error().connectionError(), nullptr);
}

TEST(MongoSession, ServerRefusalsAreDatabaseErrorsAndTheSessionStaysUsable)
{
    auto session = MongoSession::open(mongoParameters(test::envPort("MONGO_PORT")));
    ASSERT_TRUE(session);
    auto unknown = (*session)->run(*command("{frobnicate: 1}").get(), "admin");
    ASSERT_FALSE(unknown);
    const DatabaseError *error = unknown.error().databaseError();
    ASSERT_NE(error, nullptr) << unknown.error().text().description;
    // 59 is MongoDB's CommandNotFound. The session hands the server's number over as text.
    EXPECT_EQ(error->code, "59");
    EXPECT_NE(error->message.find("frobnicate"), std::string::npos);

    const std::string db = test::uniqueName("pm_mongo");
    ASSERT_TRUE((*session)->run(*command("{insert: 'c', documents: [{_id: 1}]}").get(), db));
    // MongoDB reports a repeated _id in a writeErrors array while the reply's ok can still be 1,
    // so a caller of run must get an error here even where the command itself counts as carried
    // out.
    auto duplicate = (*session)->run(*command("{insert: 'c', documents: [{_id: 1}]}").get(), db);
    ASSERT_FALSE(duplicate);
    ASSERT_NE(duplicate.error().databaseError(), nullptr);
    EXPECT_TRUE((*session)->ping());
}

TEST(MongoSession, DocumentOperationsFindCountWriteAndCommands)
{
    auto opened = MongoSession::open(mongoParameters(test::envPort("MONGO_PORT")));
    ASSERT_TRUE(opened);
    // The first star unwraps the result and the second the pointer it holds. The reference is
    // valid only as long as opened lives.
    MongoSession &session = **opened;
    const std::string db = test::uniqueName("pm_mongo");
    for (int i = 1; i <= 5; ++i)
        ASSERT_TRUE(session.insert(db, "items", "{_id: " + std::to_string(i) + ", n: " + std::to_string(i * 10) +
                                                    ", tag: '" + (i % 2 ? "odd" : "even") + "'}"));
    // This sixth document has neither n nor tag, so it counts only where the filter is empty.
    ASSERT_TRUE(session.insert(db, "items", "{note: 'no id given'}"));

    // The odd documents sorted by n downwards are 5, 3, 1; skipping one leaves 3 and 1.
    auto rows = session.find(db, "items", "{tag: 'odd'}", "{n: -1}", 1, 10);
    ASSERT_TRUE(rows) << rows.error().text().description;
    ASSERT_EQ(rows->size(), 2u);
    EXPECT_EQ((*rows)[0].idJSON, "3");
    EXPECT_EQ((*rows)[1].idJSON, "1");
    // A field's value is kept as JSON text, so a string carries its quotes.
    EXPECT_EQ((*rows)[0].fields.at("tag"), "\"odd\"");
    EXPECT_EQ((*rows)[0].fieldOrder, (std::vector<std::string>{"_id", "n", "tag"}));
    auto limited = session.find(db, "items", "", "", 0, 2);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->size(), 2u);

    // 30, 40 and 50 pass the filter. The fallback of -1 can never equal a real count, so a failed
    // call cannot look like a right answer.
    EXPECT_EQ(session.count(db, "items", "{n: {$gt: 20}}").valueOr(-1), 3);
    EXPECT_EQ(session.count(db, "items", "").valueOr(-1), 6);

    // With the stored bytes only the changes go: n set, tag gone, the rest untouched.
    auto one = session.find(db, "items", "{_id: 2}", "", 0, 1);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    ASSERT_TRUE(session.update(db, "items", "2", (*one)[0].bson, "{_id: 2, n: 21, extra: true}"));
    auto after = session.find(db, "items", "{_id: 2}", "", 0, 1);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)[0].json, "{\n  \"_id\": 2,\n  \"n\": 21,\n  \"extra\": true\n}");
    // Without it the document is replaced.
    auto replaced = session.update(db, "items", "2", std::nullopt, "{only: 1}");
    ASSERT_TRUE(replaced) << replaced.error().text().description;
    after = session.find(db, "items", "{_id: 2}", "", 0, 1);
    ASSERT_TRUE(after);
    // The new text named no _id, yet the document keeps its own and shows it first.
    EXPECT_EQ((*after)[0].fieldOrder, (std::vector<std::string>{"_id", "only"}));

    // An update that matches no document must come back as an error, or an edit of a deleted
    // document would seem saved.
    auto gone = session.update(db, "items", "99", std::nullopt, "{a: 1}");
    ASSERT_FALSE(gone);
    ASSERT_NE(gone.error().databaseError(), nullptr);
    EXPECT_EQ(gone.error().databaseError()->message, DocumentSession::documentGoneMessage);

    ASSERT_TRUE(session.deleteDocument(db, "items", "1"));
    EXPECT_EQ(session.count(db, "items", "{_id: 1}").valueOr(-1), 0);

    auto reply = session.runCommand(db, "{count: 'items'}");
    ASSERT_TRUE(reply);
    // Six documents were inserted and one deleted; the updates changed contents but not the
    // number.
    EXPECT_EQ(*reply, "{\n  \"n\": 5,\n  \"ok\": 1\n}");

    // A text that does not read is refused before anything is sent.
    auto bad = session.find(db, "items", "{tag: }", "", 0, 10);
    ASSERT_FALSE(bad);
    ASSERT_NE(bad.error().otherError(), nullptr);
    // The position counts from 1: in "{tag: }" the closing brace is the seventh character.
    EXPECT_EQ(bad.error().text().description, "JSON non valido (carattere 7): carattere inatteso «}»");
    // An ObjectId needs 24 hexadecimal digits, so this id fails as text and the error is not the
    // server's.
    auto badId = session.deleteDocument(db, "items", "ObjectId('x')");
    ASSERT_FALSE(badId);
    EXPECT_NE(badId.error().otherError(), nullptr);

    auto indexes = session.listIndexes(db, "items");
    ASSERT_FALSE(indexes); // the test peer has no listIndexes: a server refusal
    EXPECT_NE(indexes.error().databaseError(), nullptr);
}

// Edits on the test server, each checked by reading the document back: a changed double stays a
// double, a changed _id is refused and nothing is written, and a document changed by another client
// after it was read is not overwritten.
TEST(MongoSession, EditsKeepTypesRefuseIdChangesAndDoNotOverwriteChangesMadeMeanwhile)
{
    auto opened = MongoSession::open(mongoParameters(test::envPort("MONGO_PORT")));
    ASSERT_TRUE(opened);
    MongoSession &session = **opened;
    const std::string db = test::uniqueName("pm_mongo");
    ASSERT_TRUE(session.insert(db, "edits", R"({"_id": 1, "d": 2.0, "other": "a", "n": 0})"));
    // On failure it returns an empty row, so the test goes on and the comparisons that follow fail
    // too.
    const auto read = [&] {
        auto rows = session.find(db, "edits", "{_id: 1}", "", 0, 1);
        EXPECT_TRUE(rows && rows->size() == 1u);
        return rows && !rows->empty() ? (*rows)[0] : DocumentRow{};
    };

    DocumentRow row = read();
    // The text says 3 without a decimal point; the stored bytes are what tell that d was a double,
    // so it must read back as 3.0.
    ASSERT_TRUE(session.update(db, "edits", row.idJSON, row.bson, R"({"_id": 1, "d": 3, "other": "a", "n": 0})"));
    // The row is read again because the update made the earlier bytes out of date, and the next
    // edit must start from the current ones.
    row = read();
    EXPECT_EQ(row.json, "{\n  \"_id\": 1,\n  \"d\": 3.0,\n  \"other\": \"a\",\n  \"n\": 0\n}");

    auto moved = session.update(db, "edits", row.idJSON, row.bson, R"({"_id": 2, "d": 3.0, "other": "a", "n": 0})");
    ASSERT_FALSE(moved);
    ASSERT_NE(moved.error().databaseError(), nullptr);
    EXPECT_EQ(moved.error().databaseError()->message, mongo_update::idChangeMessage);
    // Both sides are checked: the document under _id 1 is untouched and none has appeared under
    // _id 2.
    EXPECT_EQ(read().bson, row.bson);
    EXPECT_EQ(session.count(db, "edits", "{_id: 2}").valueOr(-1), 0);

    // Another client changes "other" after the read; the edit of "n" made on the old read fails.
    ASSERT_TRUE(session.runCommand(db, R"({"update": "edits", "updates": [{"q": {"_id": 1}, "u": {"$set": {"other": "b"}}}]})"));
    const DocumentRow outside = read();
    // Compared with the old row only n differs, 0 to 1. The edit is still refused, so a change to
    // a different field is enough to make the row stale.
    auto stale = session.update(db, "edits", row.idJSON, row.bson, R"({"_id": 1, "d": 3.0, "other": "a", "n": 1})");
    ASSERT_FALSE(stale);
    ASSERT_NE(stale.error().databaseError(), nullptr);
    EXPECT_EQ(stale.error().databaseError()->message, mongo_update::changedMeanwhileMessage);
    EXPECT_EQ(read().bson, outside.bson);
    // Read again, the same edit goes through and keeps the other client's change.
    ASSERT_TRUE(session.update(db, "edits", outside.idJSON, outside.bson, R"({"_id": 1, "d": 3.0, "other": "b", "n": 1})"));
    EXPECT_EQ(read().json, "{\n  \"_id\": 1,\n  \"d\": 3.0,\n  \"other\": \"b\",\n  \"n\": 1\n}");
}

TEST(MongoSession, FindGathersBatchesWithGetMoreInTheSameLogicalSession)
{
    auto opened = MongoSession::open(mongoParameters(test::envPort("MONGO_PORT")));
    ASSERT_TRUE(opened);
    MongoSession &session = **opened;
    const std::string db = test::uniqueName("pm_mongo");
    // documents is left without an initializer because beginning the array sets it up. From then
    // on it writes into its parent, so each child must be ended before the parent is used again.
    bson_t command = BSON_INITIALIZER, documents;
    BSON_APPEND_UTF8(&command, "insert", "many");
    BSON_APPEND_ARRAY_BEGIN(&command, "documents", &documents);
    for (int i = 0; i < 2500; ++i) {
        bson_t doc;
        // BSON stores an array as a document whose names are the decimal positions "0", "1" and so
        // on.
        const std::string key = std::to_string(i);
        BSON_APPEND_DOCUMENT_BEGIN(&documents, key.c_str(), &doc);
        BSON_APPEND_INT32(&doc, "_id", i);
        bson_append_document_end(&documents, &doc);
    }
    bson_append_array_end(&command, &documents);
    ASSERT_TRUE(session.run(command, db));
    bson_destroy(&command);

    // 1000 in the first batch, then getMore for 1000 and 500: the peer refuses a getMore from
    // another logical session than its find's.
    auto rows = session.find(db, "many", "", "{_id: 1}", 0, 2500);
    ASSERT_TRUE(rows) << rows.error().text().description;
    ASSERT_EQ(rows->size(), 2500u);
    EXPECT_EQ(rows->front().idJSON, "0");
    EXPECT_EQ(rows->back().idJSON, "2499");
    // Of the 2400 matches the first ten are skipped, so the rows start at 110. The limit of 1200
    // is more than one batch of 1000 holds, and the result must stop there although more documents
    // match.
    auto fewer = session.find(db, "many", "{_id: {$gte: 100}}", "{_id: 1}", 10, 1200);
    ASSERT_TRUE(fewer);
    ASSERT_EQ(fewer->size(), 1200u);
    EXPECT_EQ(fewer->front().idJSON, "110");
}

TEST(MongoSession, NoServerIsAConnectionError)
{
    // Port 1: nothing listens there.
    auto session = MongoSession::open(mongoParameters(1));
    // The driver connects lazily, so open itself must contact the server for the failure to show
    // here and not at the first command.
    ASSERT_FALSE(session);
    EXPECT_NE(session.error().connectionError(), nullptr) << session.error().text().description;
}

// A refused login, whether the server or the library reports it, is AuthenticationFailed (18):
// the code the window answers by asking for the password.
TEST(MongoSession, RefusedLoginIsTheAuthenticationFailure)
{
    struct Case {
        uint32_t domain;
        uint32_t code;
    };
    // A code has meaning only within its domain: the server sends 18, while the library uses a
    // number of its own. Both must end as "18", with the message kept.
    for (const Case c : {Case{MONGOC_ERROR_SERVER, 18}, Case{MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE}}) {
        bson_error_t error{};
        error.domain = c.domain;
        error.code = c.code;
        // The message is a fixed array inside the struct, so the copy is bounded by its size and
        // ends with a NUL.
        bson_strncpy(error.message, "Authentication failed.", sizeof error.message);
        const SessionError mapped = mongoError(error);
        ASSERT_NE(mapped.databaseError(), nullptr);
        EXPECT_EQ(mapped.databaseError()->code, "18");
        EXPECT_EQ(mapped.databaseError()->message, "Authentication failed.");
    }
}

} // namespace
} // namespace pelmar
