// The MongoDB session against messages and cursors the driver library cannot survive on its own:
// each reply frame is checked before the library reads it (a table of frames), and against
// tests/peers/mongo_hostile_peer.py a checksum-flagged reply, a section past the message's end
// and a cursor that never ends fail with their Italian text in bounded time, and the session
// keeps working.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

#include "drivers/mongo/document_update.h"
#include "drivers/mongo/mongo_session.h"
#include "drivers/mongo/reply_frame.h"
#include "tests/support/hostile_peers.h"
#include "tests/support/mongo_hostile_session.h"

namespace pelmar {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the value least significant byte first, as the wire protocol and BSON store integers:
// 4096 becomes 00 10 00 00. It overwrites bytes in place and checks no bounds, so the vector must
// already reach at + 4.
void put32(Bytes &bytes, std::size_t at, std::int32_t value)
{
    // The cast to unsigned comes before the shift so that negative values keep their bit pattern:
    // -1 is written as four ff bytes.
    for (std::size_t i = 0; i < 4; ++i)
        bytes[at + i] = std::uint8_t((std::uint32_t(value) >> (8 * i)) & 0xff);
}

// Grows the vector first, because put32 needs the four bytes to exist already.
void append32(Bytes &bytes, std::int32_t value)
{
    bytes.resize(bytes.size() + 4);
    put32(bytes, bytes.size() - 4, value);
}

// Turns JSON into raw BSON bytes that a test can then damage. The text must be valid JSON, since
// the parser's result is read without a check.
Bytes document(const char *json)
{
    bson_error_t error;
    bson_t *doc = bson_new_from_json(reinterpret_cast<const uint8_t *>(json), -1, &error);
    // The bytes are copied out before bson_destroy, which releases the buffer they live in.
    Bytes out(bson_get_data(doc), bson_get_data(doc) + doc->len);
    bson_destroy(doc);
    return out;
}

// A message of `opcode` around `body`, its length written in.
Bytes message(std::int32_t opcode, const Bytes &body)
{
    // The header is 16 bytes, with the length at 0 and the opcode at 12. The two request ids
    // between them stay zero.
    Bytes out(16, 0);
    put32(out, 12, opcode);
    out.insert(out.end(), body.begin(), body.end());
    // The length counts the header too, so it is written once the body is in place. An OP_MSG
    // holding only {"ok": 1} comes to 16 + 4 flag bytes + 1 kind byte + 13 document bytes = 34.
    put32(out, 0, std::int32_t(out.size()));
    return out;
}

// Joins the flag word and the sections as given, without checking them, so a test can pass in
// sections that are already broken.
Bytes opMsg(std::uint32_t flags, std::initializer_list<Bytes> sections)
{
    Bytes body;
    append32(body, std::int32_t(flags));
    for (const Bytes &section : sections)
        body.insert(body.end(), section.begin(), section.end());
    return message(mongo_wire::opMsg, body);
}

// Kind byte 0 and then the document, which puts the document's own length at offset 1. The tests
// overwrite it there.
Bytes bodySection(const Bytes &doc)
{
    Bytes out{0};
    out.insert(out.end(), doc.begin(), doc.end());
    return out;
}

// Kind byte 1, a size, a NUL-terminated identifier and the document. sizeDelta falsifies the size
// alone and leaves the bytes as they are.
Bytes sequenceSection(const char *identifier, const Bytes &doc, std::int32_t sizeDelta = 0)
{
    Bytes out{1};
    append32(out, 0);
    out.insert(out.end(), identifier, identifier + std::strlen(identifier) + 1);
    out.insert(out.end(), doc.begin(), doc.end());
    // The size counts itself but not the kind byte, hence the minus one. For "d" and a 13-byte
    // document it is 4 + 2 + 13 = 19; a delta of 100 announces 119, past the message's end, and -2
    // announces 17, which ends inside the document.
    put32(out, 1, std::int32_t(out.size() - 1) + sizeDelta);
    return out;
}

// The five integers are the flags, the two halves of the cursor id, the starting position and the
// document count. The count comes from the caller and not from docs, so the two can disagree.
Bytes opReply(std::int32_t announced, std::initializer_list<Bytes> docs)
{
    Bytes body;
    append32(body, 0);
    append32(body, 0);
    append32(body, 0);
    append32(body, 0);
    append32(body, announced);
    for (const Bytes &doc : docs)
        body.insert(body.end(), doc.begin(), doc.end());
    return message(mongo_wire::opReply, body);
}

// {"a": {"a": ... {} ...}} nested `levels` deep, built flat.
Bytes nested(int levels)
{
    Bytes out;
    // Writes the openings from the outermost inwards in a loop, so 20,000 levels cost the test no
    // recursion of its own.
    for (int level = levels; level > 0; --level) {
        // Each level adds 8 bytes around the 5 of the innermost empty document: 4 for the length,
        // 1 for the type, 2 for the name and 1 for the closing zero. With two levels the lengths
        // are 21, 13 and 5.
        append32(out, 5 + 8 * level);
        out.insert(out.end(), {0x03, 'a', 0});
    }
    out.insert(out.end(), {5, 0, 0, 0, 0});
    // The closing zeros of all the outer documents follow one another at the end.
    out.insert(out.end(), std::size_t(levels), 0);
    return out;
}

// `{"code": <code with scope>}` whose scope holds `scope`, with its total length off by `skew`.
Bytes codeWithScope(const Bytes &scope, std::int32_t skew = 0)
{
    Bytes value;
    append32(value, 0);
    // The code string's length is 2 because it counts the terminating NUL after the x.
    append32(value, 2);
    value.insert(value.end(), {'x', 0});
    value.insert(value.end(), scope.begin(), scope.end());
    // The total counts itself, the string and the scope: 4 + 4 + 2 + 13 = 23 for {"ok": 1}. A skew
    // of -3 announces 20, so the scope runs three bytes past the value's end.
    put32(value, 0, std::int32_t(value.size()) + skew);
    Bytes doc;
    append32(doc, 0);
    doc.insert(doc.end(), {0x0f, 'c', 0});
    doc.insert(doc.end(), value.begin(), value.end());
    doc.push_back(0);
    // The enclosing document gets its true length even when skew is set, so only a check that
    // looks inside the value can find the mismatch.
    put32(doc, 0, std::int32_t(doc.size()));
    return doc;
}

// passes tells whether messageProblem must return nothing for the frame; name identifies the row
// when an expectation fails.
struct FrameCase {
    const char *name;
    Bytes frame;
    bool passes;
};

TEST(MongoReplyFrame, OnlyWellFormedRepliesPass)
{
    const Bytes ok = document(R"({"ok": 1})");
    Bytes overrun = bodySection(ok);
    // Offset 1 skips the kind byte. The document then claims 4013 bytes while 13 are present.
    put32(overrun, 1, std::int32_t(ok.size()) + 4000);
    Bytes shortDoc = bodySection(ok);
    // The smallest BSON document takes 5 bytes, four of length and a closing zero, so 3 cannot
    // even cover its own length field.
    put32(shortDoc, 1, 3);
    Bytes badLength = opMsg(0, {bodySection(ok)});
    put32(badLength, 0, std::int32_t(badLength.size()) + 10);
    Bytes compressed = opMsg(0, {bodySection(ok)});
    put32(compressed, 12, 2012);
    Bytes corrupt = ok;
    // Byte 4 follows the document's length and is the type of its first element. The lengths stay
    // right, so only reading the elements reveals the damage.
    corrupt[4] = 0x7f; // an element type that does not exist
    // nested(n) holds n + 1 documents counting the innermost empty one, so maxNesting - 1 is the
    // last accepted argument and maxNesting the first refused. OP_MSG flag bits 0 to 15 must be
    // understood by the receiver, while bit 16 and above may be ignored, which is why 1u << 16
    // passes.
    const std::vector<FrameCase> cases{
        {"a plain OP_MSG", opMsg(0, {bodySection(ok)}), true},
        {"an OP_MSG with a document sequence", opMsg(0, {bodySection(ok), sequenceSection("documents", ok)}), true},
        {"an optional flag bit", opMsg(1u << 16, {bodySection(ok)}), true},
        {"the legacy reply", opReply(1, {ok}), true},
        {"the checksum flag", opMsg(1, {bodySection(ok)}), false},
        {"more to come", opMsg(2, {bodySection(ok)}), false},
        {"a document past the message", opMsg(0, {overrun}), false},
        {"a document shorter than its header", opMsg(0, {shortDoc}), false},
        {"a sequence past the message", opMsg(0, {bodySection(ok), sequenceSection("d", ok, 100)}), false},
        {"a sequence that cuts its document", opMsg(0, {bodySection(ok), sequenceSection("d", ok, -2)}), false},
        {"an unknown section kind", opMsg(0, {Bytes{2, 0, 0, 0, 0}}), false},
        {"no body section", opMsg(0, {sequenceSection("d", ok)}), false},
        {"two body sections", opMsg(0, {bodySection(ok), bodySection(ok)}), false},
        {"a body that is not BSON", opMsg(0, {bodySection(corrupt)}), false},
        {"a length other than the bytes", badLength, false},
        {"a compressed message", compressed, false},
        {"a legacy reply announcing more documents", opReply(2, {ok}), false},
        {"a legacy reply announcing fewer documents", opReply(0, {ok}), false},
        {"a document nested as deep as allowed", opMsg(0, {bodySection(nested(mongo_wire::maxNesting - 1))}), true},
        {"a document nested one level too deep", opMsg(0, {bodySection(nested(mongo_wire::maxNesting))}), false},
        {"a document nested 20,000 levels deep", opMsg(0, {bodySection(nested(20000))}), false},
        {"a deep document in a sequence", opMsg(0, {bodySection(ok), sequenceSection("d", nested(20000))}), false},
        {"a deep document in a legacy reply", opReply(1, {nested(20000)}), false},
        {"code with a scope", opMsg(0, {bodySection(codeWithScope(ok))}), true},
        {"code with a deep scope", opMsg(0, {bodySection(codeWithScope(nested(20000)))}), false},
        {"code with a scope past its length", opMsg(0, {bodySection(codeWithScope(ok, -3))}), false},
    };
    // An EXPECT lets the loop go on after a failing row, so one run shows every row that is wrong.
    for (const FrameCase &c : cases) {
        const auto problem = mongo_wire::messageProblem(c.frame);
        EXPECT_EQ(!problem.has_value(), c.passes) << c.name << ": " << problem.value_or("");
    }
}

TEST(MongoReplyFrame, AHeaderAnnouncingTooMuchIsRefusedBeforeTheBody)
{
    // There are 16 header bytes and no body, so the verdict can rest only on the announced length
    // and the opcode.
    Bytes header(16, 0);
    put32(header, 12, mongo_wire::opMsg);
    // The values are 64-bit so that largestMessage + 1 is computed without overflow before it is
    // narrowed. A length of 20 has room for the header and the flags but for no section.
    for (const std::int64_t length : {std::int64_t(-1), std::int64_t(0), std::int64_t(20),
                                      mongo_wire::largestMessage + 1, std::int64_t(INT32_MAX)}) {
        put32(header, 0, std::int32_t(length));
        EXPECT_TRUE(mongo_wire::headerProblem(header)) << length;
    }
    // A plausible length passes although no body has arrived: this check runs before the body is
    // read.
    put32(header, 0, 4096);
    EXPECT_FALSE(mongo_wire::headerProblem(header));
}

TEST(MongoHostilePeer, BadRepliesFailCleanlyAndTheSessionGoesOn)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    // The requests differ only in the database name, and that name selects how the peer answers.
    const struct {
        const char *database;
        const char *reason;
    } cases[] = {{"checksum", "OP_MSG con checksum"}, {"overrun", "fuori dai limiti del messaggio"}};
    for (const auto &c : cases) {
        const auto started = std::chrono::steady_clock::now();
        auto found = session->find(c.database, "docs", "{}", "{}", 0, 100);
        ASSERT_FALSE(found.hasValue()) << c.database;
        const std::string text = errorMessage(found.error());
        // The first text is common to invalid messages, the second names the particular defect, so
        // a refusal for some other reason would not pass.
        EXPECT_NE(text.find("messaggio non valido"), std::string::npos) << text;
        EXPECT_NE(text.find(c.reason), std::string::npos) << text;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
        // The refused connection is dropped; the next request connects again and is answered.
        auto calm = session->find("calm", "docs", "{}", "{}", 0, 100);
        ASSERT_TRUE(calm.hasValue()) << errorMessage(calm.error());
        EXPECT_EQ(calm->size(), 2u);
    }
}

TEST(MongoHostilePeer, ADocumentNestedTwentyThousandLevelsIsRefusedAndTheProgramStaysUp)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    // The same nesting as in the frame table, but here it travels through a real connection and
    // the whole session.
    auto found = session->find("deep", "docs", "{}", "{}", 0, 100);
    ASSERT_FALSE(found.hasValue());
    const std::string text = errorMessage(found.error());
    EXPECT_NE(text.find("documento annidato oltre 200 livelli"), std::string::npos) << text;
    auto calm = session->find("calm", "docs", "{}", "{}", 0, 100);
    ASSERT_TRUE(calm.hasValue()) << errorMessage(calm.error());
    EXPECT_EQ(calm->size(), 2u);
}

// The peer's store keeps {_id: 1, a: {b: 1}, "a.b": 1, o: {"$p": 1}, k: 1, k: 2, n: 0, s: "x<NBSP>y<LS>z",
// d: 2.0} as raw bytes. Each edit, made as the editor makes it (the pretty text changed in one
// place), must change the stored bytes in that one place only.
TEST(MongoHostilePeer, EditsOfOddNamesChangeTheStoredBytesOnlyWhereEdited)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    // The lambda returns a value, so it cannot use ASSERT, which returns void. A failed read is
    // reported by EXPECT and gives an empty row, which the later comparisons then reject.
    const auto read = [&] {
        auto rows = session->find("store", "docs", "{}", "{}", 0, 10);
        EXPECT_TRUE(rows && rows->size() == 1u) << (rows ? "" : errorMessage(rows.error()));
        return rows && !rows->empty() ? (*rows)[0] : DocumentRow{};
    };
    const auto bytesOf = [](const char *json) {
        const Bytes doc = document(json);
        return std::string(doc.begin(), doc.end());
    };
    // The edits build on each other: each stored document includes the changes of the rows above
    // it, so the rows cannot be reordered or removed singly.
    const struct {
        const char *from;
        const char *to;
        const char *stored; // the whole document expected on the server after the edit
    } cases[] = {
        {"\"a.b\": 1", "\"a.b\": 2",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2, "o": {"$p": 1}, "k": 1, "k": 2, "n": 0, "s": "x\u00a0y\u2028z", "d": 2.0})"},
        {"\"n\": 0", "\"n\": 5",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2, "o": {"$p": 1}, "k": 1, "k": 2, "n": 5, "s": "x\u00a0y\u2028z", "d": 2.0})"},
        {"\"k\": 2", "\"k\": 3",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2, "o": {"$p": 1}, "k": 1, "k": 3, "n": 5, "s": "x\u00a0y\u2028z", "d": 2.0})"},
        {"\"$p\": 1", "\"$p\": 4",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2, "o": {"$p": 4}, "k": 1, "k": 3, "n": 5, "s": "x\u00a0y\u2028z", "d": 2.0})"},
        {"\"d\": 2.0", "\"d\": 7",
         R"({"_id": 1, "a": {"b": 1}, "a.b": 2, "o": {"$p": 4}, "k": 1, "k": 3, "n": 5, "s": "x\u00a0y\u2028z", "d": 7.0})"},
    };
    for (const auto &c : cases) {
        // Read again for each edit, because update takes the bytes the edit started from and the
        // previous edit has changed them.
        const DocumentRow row = read();
        std::string text = row.json;
        // The first match is replaced, so from must be unique in the text. "k": 2 reaches the
        // second of the two k fields because the first holds 1.
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from << " in " << text;
        text.replace(at, std::strlen(c.from), c.to);
        auto written = session->update("store", "docs", row.idJSON, row.bson, text);
        ASSERT_TRUE(written) << c.to << ": " << errorMessage(written.error());
        // Compares raw bytes, so field order, duplicate names and number types count as well. The
        // last edit types 7 and must still be stored as the double 7.0.
        EXPECT_EQ(read().bson, bytesOf(c.stored)) << c.to;
    }
    // Changed on the server after the read: the stale edit is refused and the bytes stay.
    const DocumentRow row = read();
    // Changes the document behind the back of the row just read, which makes row.bson stale; the
    // check on touched confirms it.
    ASSERT_TRUE(session->runCommand("store", R"({"storeTouch": 1})"));
    const std::string touched = read().bson;
    ASSERT_NE(touched, row.bson);
    // Only white space was added, so there is nothing to write and the update succeeds even though
    // row.bson is stale.
    auto stale = session->update("store", "docs", row.idJSON, row.bson, row.json + " ");
    EXPECT_TRUE(stale) << "an unchanged text writes nothing";
    std::string text = row.json;
    // The value 4 comes from the fourth edit above, so this part depends on the table having run.
    text.replace(text.find("\"$p\": 4"), std::strlen("\"$p\": 4"), "\"$p\": 9");
    stale = session->update("store", "docs", row.idJSON, row.bson, text);
    ASSERT_FALSE(stale);
    EXPECT_EQ(errorMessage(stale.error()), mongo_update::changedMeanwhileMessage);
    EXPECT_EQ(read().bson, touched);
}

TEST(MongoHostilePeer, AWriteTheServerCouldNotConfirmIsNoSuccess)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    // No earlier bytes are passed here, unlike in the edits above. The write is reported as failed
    // with the server's own reason after the Italian text.
    auto written = session->update("unsure", "docs", "1", std::nullopt, R"({"_id": 1, "name": "tre"})");
    ASSERT_FALSE(written);
    EXPECT_EQ(errorMessage(written.error()), "Scrittura non confermata dal server: waiting for replication timed out");
}

// A cursor that answers its first batch again is cut at once, and a listing that names a
// collection twice lists it once.
TEST(MongoHostilePeer, RepeatedBatchesAndNamesAreNotShownTwice)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    auto found = session->find("repeat", "docs", "{}", "{}", 0, 100);
    ASSERT_FALSE(found.hasValue());
    EXPECT_NE(errorMessage(found.error()).find("il cursore di MongoDB ripete gli stessi documenti"), std::string::npos)
        << errorMessage(found.error());
    // Listing collections reads through a cursor too, so the repeated batch must make it fail just
    // as it does find.
    auto repeated = session->listCollections("repeat");
    ASSERT_FALSE(repeated.hasValue());
    auto echoed = session->listCollections("echo");
    ASSERT_TRUE(echoed.hasValue()) << errorMessage(echoed.error());
    EXPECT_EQ(*echoed, (std::vector<std::string>{"altra", "docs"}));
    auto calm = session->find("calm", "docs", "{}", "{}", 0, 100);
    ASSERT_TRUE(calm.hasValue());
    EXPECT_EQ(calm->size(), 2u);
}

TEST(MongoHostilePeer, RepliesArrivingInPiecesAreReadWhole)
{
    // The true argument makes the peer send its replies in pieces.
    test::MongoHostilePeer peer(true);
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    // The version is read while the session opens, so this shows that the first replies were
    // already put together correctly.
    EXPECT_EQ(session->serverVersion(), "5.0.0-hostile");
    auto found = session->find("calm", "docs", "{}", "{}", 0, 100);
    ASSERT_TRUE(found.hasValue()) << errorMessage(found.error());
    EXPECT_EQ(found->size(), 2u);
    // A bad frame must be refused for the same reason when it arrives in pieces.
    auto refused = session->find("checksum", "docs", "{}", "{}", 0, 100);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(errorMessage(refused.error()).find("OP_MSG con checksum"), std::string::npos);
}

TEST(MongoHostilePeer, ACursorThatNeverEndsIsCutByPages)
{
    test::MongoHostilePeer peer;
    ASSERT_GT(peer.port(), 0);
    auto session = test::openHostileMongo(peer.port());
    ASSERT_TRUE(session);
    const auto started = std::chrono::steady_clock::now();
    auto listed = session->listCollections("endless");
    ASSERT_FALSE(listed.hasValue());
    EXPECT_NE(errorMessage(listed.error()).find("il cursore di MongoDB non finisce"), std::string::npos)
        << errorMessage(listed.error());
    // The session may use its full maxCursorTime; the 30 seconds on top are slack for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, MongoSession::maxCursorTime + std::chrono::seconds(30));
    auto calm = session->listCollections("calm");
    ASSERT_TRUE(calm.hasValue());
    EXPECT_EQ(*calm, std::vector<std::string>{"docs"});
}

} // namespace
} // namespace pelmar
