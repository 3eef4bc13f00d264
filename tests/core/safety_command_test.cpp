// Redis and MongoDB command judgements.
#include <gtest/gtest.h>

#include <sstream>

#include "core/safety/mongo_command_safety.h"
#include "core/safety/redis_command_safety.h"

namespace pelmar {
namespace {

// Checks how a Redis or MongoDB command is judged from its text alone, without running it. Redis
// lines are first split into words, and the same words are asked three separate questions: write,
// danger, and change of connection state. MongoDB texts go in whole, because their judgement
// depends on reading the document: the first key names the command, and nested keys and values can
// change the verdict. In both tables each danger is also a write, but many writes are no danger.
std::vector<std::string> words(const std::string &line)
{
    // Splitting is by whitespace only, so quotes stay in the words: SCRIPT LOAD "return 1" becomes
    // four words, the last two being "return and 1" with their quote marks. An empty line yields
    // no words, and the first case passes that empty list to all three judgements.
    std::istringstream in(line);
    std::vector<std::string> out;
    for (std::string word; in >> word;)
        out.push_back(word);
    return out;
}

// The three answers are independent columns: SELECT 3 changes only the connection, SET k v only
// writes, and SYNC does both. A change to one judgement should therefore leave the other two
// columns as they are.
TEST(RedisCommandSafety, JudgesWritesDangersAndConnectionState)
{
    struct Case {
        std::string command;
        // Wider than changing keys: a container command without its subcommand, such as a bare
        // CONFIG or SCRIPT, counts as a write, and so does a name that matches no known command.
        // An empty command does not.
        bool write;
        // The subcommand can decide this: CLIENT KILL is a danger while CLIENT UNPAUSE is only a
        // write. Running a script with EVAL or FCALL is a danger, but loading one with SCRIPT LOAD
        // or FUNCTION LOAD is not.
        bool dangerous;
        // True for commands that leave the connection itself different for whatever follows, such
        // as another database after SELECT, an open transaction after MULTI, or silenced answers
        // after CLIENT REPLY OFF.
        bool connectionState;
    };
    // Several commands appear in upper, lower or mixed case, because ASCII case must not alter the
    // verdict: FlushDB and flushall are both dangers. The _RO forms of EVAL, EVALSHA and FCALL sit
    // beside the plain ones to show that the suffix turns a danger into a read.
    const Case cases[] = {
        {"", false, false, false},
        {"config get maxmemory", false, false, false},
        {"CONFIG SET maxmemory 1", true, true, false},
        {"CONFIG", true, false, false},
        {"CLIENT LIST", false, false, false},
        {"CLIENT SETNAME x", false, false, false},
        {"CLIENT KILL ID 5", true, true, false},
        {"client pause 1000", true, true, false},
        {"CLIENT UNPAUSE", true, false, false},
        {"CLIENT NO-EVICT on", false, false, false},
        {"SLOWLOG RESET", true, false, false},
        {"slowlog get 10", false, false, false},
        {"LATENCY RESET", true, false, false},
        {"LATENCY LATEST", false, false, false},
        {"TOUCH k", true, false, false},
        {"CLIENT REPLY OFF", false, false, true},
        {"client tracking on", false, false, true},
        {"SCRIPT EXISTS abc", false, false, false},
        {"SCRIPT FLUSH", true, true, false},
        {"SCRIPT", true, false, false},
        {"FUNCTION DELETE lib", true, true, false},
        {"FUNCTION LIST", false, false, false},
        {"CLUSTER INFO", false, false, false},
        {"CLUSTER RESET", true, true, false},
        {"cluster forget abc", true, true, false},
        {"ACL WHOAMI", false, false, false},
        // Rights, files, other clients and loaded code: dangers as SQL's server actions are.
        {"ACL SETUSER bob on", true, true, false},
        {"acl setuser bob on >pw +@all", true, true, false},
        {"ACL DELUSER bob", true, true, false},
        {"ACL SAVE", true, true, false},
        {"ACL LOG", true, false, false},
        {"MODULE LOAD /tmp/x.so", true, true, false},
        {"MODULE UNLOAD m", true, true, false},
        {"MODULE LIST", false, false, false},
        {"CONFIG SET dir /var/www", true, true, false},
        {"config rewrite", true, true, false},
        {"CONFIG GET dir", false, false, false},
        {"CONFIG RESETSTAT", true, false, false},
        {"CLIENT KILL ID 7", true, true, false},
        {"client pause 100000", true, true, false},
        {"CLIENT UNPAUSE", true, false, false},
        {"CLIENT LIST", false, false, false},
        {"flushall", true, true, false},
        {"FlushDB ASYNC", true, true, false},
        {"SET k v", true, false, false},
        {"EVAL_RO return 1 0", false, false, false},
        {"EVAL return 1 0", true, true, false},
        {"eval \"return redis.call('FLUSHALL')\" 0", true, true, false},
        {"EVALSHA 1b93 0", true, true, false},
        {"EVALSHA_RO 1b93 0", false, false, false},
        {"FCALL wipe 0", true, true, false},
        {"FCALL_RO peek 0", false, false, false},
        {"SCRIPT LOAD \"return 1\"", true, false, false},
        {"FUNCTION LOAD code", true, false, false},
        {"SYNC", true, false, true},
        {"psync ? -1", true, false, true},
        {"GET k", false, false, false},
        {"json.get doc", false, false, false},
        {"MOVE k 2", true, true, false},
        {"DEBUG SLEEP 0", true, true, false},
        {"XREADGROUP GROUP g c STREAMS s >", true, false, false},
        {"SELECT 3", false, false, true},
        {"AUTH other secret", false, false, true},
        {"HELLO 3", false, false, true},
        {"reset", false, false, true},
        {"QUIT", false, false, true},
        {"MULTI", false, false, true},
        {"EXEC", false, false, true},
        {"SUBSCRIBE news", false, false, true},
        {"PSUBSCRIBE n*", false, false, true},
        {"SSUBSCRIBE shard", true, false, true},
        {"MONITOR", true, false, true},
        // Unicode case folding would turn the long s into S; Redis does not, and neither do we.
        {"flu\xc5\xbf"
         "hall",
         true, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        const auto w = words(c.command);
        EXPECT_EQ(RedisCommandSafety::isWrite(w), c.write);
        EXPECT_EQ(RedisCommandSafety::isDangerous(w), c.dangerous);
        EXPECT_EQ(RedisCommandSafety::changesConnectionState(w), c.connectionState);
    }
}

// The name comes from the first key at the top level, so key order matters: with cursor before
// aggregate, the answer is "cursor". Nested keys and string values do not count.
TEST(MongoCommandSafety, FindsTheCommandName)
{
    struct Case {
        std::string text;
        // Absent when the text is not one complete document with at least one key, as for an
        // array, a shell call, an empty document or trailing text.
        std::optional<std::string> name;
    };
    const Case cases[] = {
        {"{ find: 'users' }", "find"},
        {"{\"find\": \"users\"}", "find"},
        {"  {'find' : 'users'}", "find"},
        {"{\n\t$where.x1: 1}", "$where.x1"},
        {"db.users.find()", std::nullopt},
        {"{ 1find: 1 }", "1find"},
        {"{ find 'users' }", std::nullopt},
        {"[{ find: 1 }]", std::nullopt},
        {"", std::nullopt},
        // The first key of the document the session sends, however the text spells it.
        {"// note\n{ drop: 'users' }", "drop"},
        {"/* a } b */ { dropDatabase: 1 }", "dropDatabase"},
        {"{ /* find: 1, */ drop: 'users' }", "drop"},
        {"{ \"drop\" /* the collection */ : 'users' }", "drop"},
        {"{ 'drop' // the collection\n : 'users' }", "drop"},
        {"\n\t {\r\n  drop\t:\n'users'\n}\n", "drop"},
        {R"({ 'dr\u006fp': 'users' })", "drop"},
        {R"({ "\u0024out": 1 })", "$out"},
        {"{ $comment: 'drop', find: 'users' }", "$comment"},
        {"{ find: 'drop', drop: 'users' }", "find"},
        {R"({ "find\": 1, \"drop": 1 })", "find\": 1, \"drop"},
        {"{ find: { drop: 'users' } }", "find"},
        {"{ cursor: {}, aggregate: 'users', pipeline: [] }", "cursor"},
        // What the session refuses to send has no name: no command reaches the server.
        {"{ drop: 'users' } garbage", std::nullopt},
        {"{ drop: 'users'", std::nullopt},
        {"{ /* drop: 1 */ }", std::nullopt},
        {"{}", std::nullopt},
        {"\"{ drop: 1 }\"", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(MongoCommandSafety::commandName(c.text), c.name) << c.text;
}

// Both judgements take the raw text, and their defaults point in opposite directions: what is not
// recognised as a read counts as a write, while a danger has to be recognised as one.
TEST(MongoCommandSafety, JudgesWritesAndDangers)
{
    struct Case {
        std::string text;
        // Command names are case-sensitive here, so Find is not the read find and counts as a
        // write.
        bool write;
        // Covers dropping, and a delete or update with an empty q, which matches every document.
        // One empty q among several entries is enough.
        bool dangerous;
    };
    // Options can turn a read into a write. Profile is a read only with level -1 and no other
    // setting: -1.0 and NumberLong(-1) pass, but adding slowms makes it a write. Validate becomes
    // a write through repair or fixMultikey, unless the value is false or zero, as in
    // NumberInt(0). Aggregate becomes one through a $out or $merge stage. Explain takes the
    // verdict of the command inside it, and counts as a write when it holds no command document or
    // another explain.
    const Case cases[] = {
        {"{ find: 'users' }", false, false},
        {"{ \"validate\": \"users\", \"repair\": true }", true, false},
        {"{ validate: 'users', fixMultikey: 1 }", true, false},
        {"{ validate: 'users', repair: false, full: true }", false, false},
        {"{ validate: 'users' }", false, false},
        {"{ 'find': 'users', filter: {} }", false, false},
        {"{ aggregate: 'u', pipeline: [ { $match: {} } ], cursor: {} }", false, false},
        {"{ aggregate: 'u', pipeline: [ { $merge: { into: 'v' } } ], cursor: {} }", true, false},
        {"{ aggregate: 'u', pipeline: [ { $out: 'v' } ], cursor: {} }", true, false},
        // An explain is judged by what it wraps.
        {R"({"explain": {"aggregate": "docs", "pipeline": [{"$out": "victim"}], "cursor": {}}})", true, false},
        {"{ explain: { aggregate: 'docs', pipeline: [ { $merge: 'v' } ], cursor: {} }, verbosity: 'queryPlanner' }",
         true, false},
        {"{ explain: { find: 'docs', filter: {} } }", false, false},
        {"{ explain: { count: 'docs' }, verbosity: 'executionStats' }", false, false},
        {"{ explain: { delete: 'docs', deletes: [ { q: {}, limit: 0 } ] } }", true, true},
        {"{ explain: { drop: 'docs' } }", true, true},
        {"{ explain: 'find' }", true, false},
        {"{ explain: {} }", true, false},
        {"{ explain: { explain: { find: 'docs' } } }", true, false},
        {"{ profile: -1 }", false, false},
        {"{profile:-1.0}", false, false},
        {"{ profile: 2 }", true, false},
        {"{ profile: 0, slowms: 100 }", true, false},
        // The level decides, not a "-1" elsewhere in the text.
        {"{ profile: 2, slowms: -1 }", true, false},
        {"{ profile: 1, filter: { millis: { $gt: -10 } } }", true, false},
        {"{ profile: -10 }", true, false},
        {"{ profile: -1, slowms: 5 }", true, false},
        {"{ dropDatabase: 1 }", true, true},
        {"{ drop: 'users' }", true, true},
        {"{ Find: 'users' }", true, false},
        {"{ insert: 'users', documents: [ {} ] }", true, false},
        {"{ delete: 'users', deletes: [ { q: { }, limit: 0 } ] }", true, true},
        {"{ delete: 'users', deletes: [ { \"q\" :\n{\t} } ] }", true, true},
        {"{ delete: 'users', deletes: [ { 'q': {} } ] }", true, true},
        {"{ delete: 'users', deletes: [ { q: { _id: 1 }, limit: 1 } ] }", true, false},
        {"{ update: 'users', updates: [ { q: {}, u: { $set: { a: 1 } }, multi: true } ] }", true, true},
        {"{ find: 'users', filter: { q: {} } }", false, false},
        {"db.users.find()", true, false},
        // Keys are read from the parsed document: escapes and quotes name the same key.
        {R"({"aggregate":"u","pipeline":[{"\u0024out":"x"}]})", true, false},
        {R"({"aggregate":"u","pipeline":[{"\u0024merge":{"into":"x"}}]})", true, false},
        {R"({"\u0064ropDatabase":1})", true, true},
        {R"({"fi\u006ed":"u"})", false, false},
        {R"({"delete":"u","deletes":[{"\u0071":{}}]})", true, true},
        {"{ find: 'u', filter: { _id: ObjectId('5f1d7f0a2b3c4d5e6f708192'), at: new Date('2026-01-02T03:04:05Z') } }",
         false, false},
        {"{ find: 'u', filter: { name: 'it\\'s' }, }", false, false},
        // "$out" as a field path in a value is no stage: only keys are stages.
        {"{ aggregate: 'u', pipeline: [ { $group: { _id: '$out' } } ], cursor: {} }", false, false},
        {"{ aggregate: 'u', pipeline: [], cursor: {}, comment: '$merge' }", false, false},
        {"{ find: 'u' } garbage", true, false},
        // The command is judged as the reader that sends it reads it: comments and shell forms.
        {"// note\n{ dropDatabase: 1 }", true, true},
        {"{ /* c */ dropDatabase: 1 }", true, true},
        {"{ delete: 'u', deletes: [ { q: { /* all */ }, limit: 0 } ] }", true, true},
        {"{ find: 'u', filter: { n: NumberLong(5) } } // end", false, false},
        {"{ find: 'u', filter: { re: /^a/i } }", false, false},
        {"{ /* find: 'u' */ drop: 'users' }", true, true},
        {"{ \"dropDatabase\" /* all */ : 1 }", true, true},
        {"{ find: 'dropDatabase', filter: { drop: 1 } }", false, false},
        {"{ profile: NumberLong(-1) }", false, false},
        {"{ validate: 'users', repair: NumberInt(0) }", false, false},
        {"{ delete: 'users', deletes: [ { q: { a: /x/ }, limit: 0 }, { q: {} } ] }", true, true},
        {"{ update: 'users', updates: [ { q: { $and: [ {} ] }, u: {} } ] }", true, false},
        // Text the reader refuses is never sent: a write for the read-only rule, never a danger.
        {"{ drop: 'users' } garbage", true, false},
        {"{ drop: 'users'", true, false},
    };
    for (const Case &c : cases) {
        // Both expectations compare bare booleans, so the trace is what names the failing text.
        SCOPED_TRACE(c.text);
        EXPECT_EQ(MongoCommandSafety::isWrite(c.text), c.write);
        EXPECT_EQ(MongoCommandSafety::isDangerous(c.text), c.dangerous);
    }
}

} // namespace
} // namespace pelmar
