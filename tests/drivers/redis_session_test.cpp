// RedisSession against the real Redis of scripts/test-services (TCP, TLS, unix socket, password
// and ACL user), and against a small scripted peer for what a healthy server never does: stall,
// or answer in RESP3.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <thread>

#include "drivers/connect/network_errors.h"
#include "drivers/redis/redis_session.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The process id separates test processes running at the same time, the counter separates calls
// within one process. The first call with "scan" in process 4711 gives "pelmar-test:scan:4711:0",
// and the next call ends in ":1".
std::string unique(const std::string &what)
{
    static std::atomic<int> counter{0};
    return "pelmar-test:" + what + ":" + std::to_string(::getpid()) + ":" + std::to_string(counter++);
}

// The password is optional so that a login without AUTH can be described too: peerParameters
// passes nullopt, while the tests on the real server pass a string, which may be empty.
ConnectParameters redisParameters(WireEndpoint endpoint, std::string user, std::optional<std::string> password,
                                  TLSMode tls = TLSMode::disabled, std::string database = "")
{
    ConnectParameters parameters(DatabaseEngine::redis, std::move(endpoint), std::move(user), std::move(password),
                                 std::move(database), tls, std::nullopt, "", false);
    return parameters;
}

// The database travels as text because the connection form does not require a number: the login
// test shows that both "" and "x" end on database 0.
ConnectParameters tcp(std::string database = "")
{
    return redisParameters(WireEndpoint::tcp(test::env("REDIS_HOST"), test::envPort("REDIS_PORT")), "",
                           test::env("PASSWORD"), TLSMode::disabled, std::move(database));
}

// Only the CA is set, with no client certificate or key. The cases that expect a working TLS
// session need it, since the server's certificate is not signed by a system authority.
TLSFiles caFile()
{
    TLSFiles files;
    files.ca = test::env("TLS_CA");
    return files;
}

// Records a non-fatal failure and returns null when the login fails, because a function that
// returns a value cannot use the fatal ASSERT macros. Callers therefore have to check the pointer
// before using it.
std::shared_ptr<RedisSession> openOrFail(const ConnectParameters &parameters)
{
    auto session = RedisSession::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? "" : errorMessage(session.error()));
    return session ? *session : nullptr;
}

// It expands to two statements and leaves the last semicolon to the caller, so it belongs at the
// top of a test body and not under an if without braces.
#define REQUIRE_REDIS()                                                                                                \
    PELMAR_REQUIRE_ENV("REDIS_PORT");                                                                                  \
    PELMAR_REQUIRE_ENV("PASSWORD")

// Runs the same checks on a session for each row of a table, so a difference between transports
// shows up under the row's name. The client name is asked back from the server, which proves that
// the login really set it.
TEST(RedisSession, OpensOverEveryTransportAndNamesItself)
{
    REQUIRE_REDIS();
    const std::string host = test::env("REDIS_HOST");
    const std::string password = test::env("PASSWORD");
    const std::string acl = test::env("REDIS_ACL_USER");
    const auto plain = WireEndpoint::tcp(host, test::envPort("REDIS_PORT"));
    const auto tls = WireEndpoint::tcp(host, test::envPort("REDIS_TLS_PORT"));
    const auto tlsByName = WireEndpoint::tcp("localhost", test::envPort("REDIS_TLS_PORT"));
    const auto socket = WireEndpoint::unixSocket(test::env("REDIS_SOCKET"));

    struct Case {
        std::string name;
        ConnectParameters parameters;
        bool expectTLS;
    };
    std::vector<Case> cases = {
        {"tcp, default user", redisParameters(plain, "", password), false},
        {"tcp, ACL user", redisParameters(plain, acl, password), false},
        {"unix socket", redisParameters(socket, "", password), false},
        // A unix socket never attempts TLS, whatever the mode.
        {"unix socket, TLS required", redisParameters(socket, acl, password, TLSMode::required), false},
        {"TLS preferred, not verified", redisParameters(tls, "", password, TLSMode::preferred), false},
        {"TLS required with CA", redisParameters(tls, acl, password, TLSMode::required), true},
        {"TLS verify-full by address", redisParameters(tls, "", password, TLSMode::verifyFull), true},
        {"TLS verify-full by name", redisParameters(tlsByName, "", password, TLSMode::verifyFull), true},
    };
    // The indexes follow the order of the table above: 5, 6 and 7 are the rows with expectTLS
    // true. A row inserted before them shifts the indexes, and the CA would then go to the wrong
    // rows.
    cases[5].parameters.tlsFiles = caFile();
    cases[6].parameters.tlsFiles = caFile();
    cases[7].parameters.tlsFiles = caFile();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto session = openOrFail(c.parameters);
        // The failure is already recorded by openOrFail; going on lets the remaining transports be
        // tested as well.
        if (!session)
            continue;
        EXPECT_TRUE(session->serverVersion().starts_with("Redis 7.")) << session->serverVersion();
        EXPECT_TRUE(session->ping().hasValue());
        EXPECT_EQ(session->databaseCount(), 16);
        EXPECT_EQ(session->currentDatabase(), 0);
        auto name = session->command({"CLIENT", "GETNAME"});
        ASSERT_TRUE(name.hasValue());
        EXPECT_EQ(*name, RedisReply::bulk("Pelmar"));
        if (c.expectTLS) {
            auto info = session->command({"CLIENT", "INFO"});
            ASSERT_TRUE(info.hasValue());
            EXPECT_NE(info->stringValue().value_or("").find("laddr="), std::string::npos);
        }
        // An explicit close is final, unlike a connection lost to a kill or a protocol error,
        // which the next operation replaces with a new one.
        session->close();
        EXPECT_FALSE(session->ping().hasValue()) << "a closed session is not reopened";
    }
}

TEST(RedisSession, RefusesBadLoginsAndUntrustedCertificates)
{
    REQUIRE_REDIS();
    const std::string host = test::env("REDIS_HOST");
    const auto plain = WireEndpoint::tcp(host, test::envPort("REDIS_PORT"));
    const auto tls = WireEndpoint::tcp(host, test::envPort("REDIS_TLS_PORT"));
    const std::string acl = test::env("REDIS_ACL_USER");

    // The text is the start of the expected message, not the whole of it, because the server's or
    // the TLS library's own words may follow.
    struct Case {
        std::string name;
        ConnectParameters parameters;
        std::string text;
    };
    std::vector<Case> cases = {
        {"wrong password", redisParameters(plain, "", "wrong"), "Autenticazione non riuscita: WRONGPASS"},
        {"ACL user, wrong password", redisParameters(plain, acl, "wrong"), "Autenticazione non riuscita: WRONGPASS"},
        // A user name without a password sends no AUTH; the server then wants one.
        {"no password", redisParameters(plain, acl, ""), "Serve una password per questo database."},
        // The test CA is in no system store: "required" must not accept the certificate.
        {"TLS required without CA", redisParameters(tls, "", test::env("PASSWORD"), TLSMode::required),
         NetworkErrors::tlsFailed},
        {"TLS verify-full without CA", redisParameters(tls, "", test::env("PASSWORD"), TLSMode::verifyFull),
         NetworkErrors::tlsFailed},
        // No fall-back to plain text against a server that does not speak TLS on the port: the
        // wait for the handshake (or for the first reply) ends in a time-out, never in "closed".
        {"TLS preferred on the plain port", redisParameters(plain, "", test::env("PASSWORD"), TLSMode::preferred),
         "Il server non ha risposto in tempo"},
    };
    // A TLS client hello sent to the plain port gets no answer: the login deadline ends the wait.
    RedisSession::Deadlines deadlines;
    deadlines.login = 2000ms;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto session = RedisSession::open(c.parameters, deadlines);
        // The bound is well above the 2 s login deadline, so it tolerates a slow machine but still
        // catches an open that ignores the deadline.
        EXPECT_LT(Clock::now() - start, 5s);
        ASSERT_FALSE(session.hasValue());
        if (!c.text.empty()) {
            EXPECT_TRUE(errorMessage(session.error()).starts_with(c.text)) << errorMessage(session.error());
        }
    }
}

TEST(RedisSession, SelectsDatabasesAtLoginAndAfterwards)
{
    REQUIRE_REDIS();
    // An empty name and one that is not a number both fall back to database 0 instead of failing
    // the login; only "3" selects something else.
    for (auto [database, expected] : std::vector<std::pair<std::string, int>>{{"", 0}, {"0", 0}, {"x", 0}, {"3", 3}}) {
        SCOPED_TRACE(database);
        auto session = openOrFail(tcp(database));
        ASSERT_TRUE(session);
        EXPECT_EQ(session->currentDatabase(), expected);
        auto client = session->command({"CLIENT", "INFO"});
        ASSERT_TRUE(client.hasValue());
        // The spaces on both sides make the match exact: without the trailing one, " db=3" would
        // also be found in " db=30". This reads the server's own view, while currentDatabase is
        // what the session remembers.
        EXPECT_NE(client->stringValue()->find(" db=" + std::to_string(expected) + " "), std::string::npos);
        session->close();
    }

    auto session = openOrFail(tcp());
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->select(5).hasValue());
    EXPECT_EQ(session->currentDatabase(), 5);
    // The server has 16 databases, numbered 0 to 15, so 999 is refused. The remembered number must
    // stay 5, or a later reopening would select a database that was never current.
    auto refused = session->select(999);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_TRUE(refused.error().databaseError());
    EXPECT_EQ(session->currentDatabase(), 5);

    // A raw SELECT updates the current database only when the server accepts it.
    auto raw = session->command({"select", "2"});
    ASSERT_TRUE(raw.hasValue());
    EXPECT_EQ(*raw, RedisReply::status("OK"));
    EXPECT_EQ(session->currentDatabase(), 2);
    // Here the refusal arrives as a successful result holding an error reply, whereas select()
    // turns the same refusal into a failed result. Callers of command() have to look at the
    // reply's kind.
    raw = session->command({"SELECT", "999"});
    ASSERT_TRUE(raw.hasValue());
    EXPECT_EQ(raw->kind(), RedisReply::Kind::error);
    EXPECT_EQ(session->currentDatabase(), 2);

    // Inside MULTI a SELECT is only queued: the current database stays until it runs.
    ASSERT_TRUE(session->command({"MULTI"}).hasValue());
    EXPECT_EQ(*session->command({"SELECT", "4"}), RedisReply::status("QUEUED"));
    EXPECT_EQ(session->currentDatabase(), 2);
    // DISCARD drops the queued SELECT and takes the connection out of MULTI, so the commands below
    // are run and not queued.
    ASSERT_TRUE(session->command({"DISCARD"}).hasValue());

    // An empty command is refused without harming the connection, as the ping after it shows.
    auto empty = session->command({});
    EXPECT_FALSE(empty.hasValue());
    EXPECT_TRUE(session->ping().hasValue());
    session->close();
}

TEST(RedisSession, ReadsEveryValueTypeWithItsLimitAndTTL)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp());
    ASSERT_TRUE(session);
    const std::string p = unique("types");
    // The length is given because the text starts with a NUL, where the constructor without a
    // length would stop. The 8 bytes are NUL, FF, CR, LF, a space and the letters "bin".
    const std::string binary("\x00\xff\r\n bin", 8);
    std::vector<RedisCommand> setup = {
        {"SET", p + ":string", binary},
        {"RPUSH", p + ":list", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"},
        {"SADD", p + ":set", "a", "b", "c"},
        {"ZADD", p + ":zset", "1.5", "one", "2", "two", "3", "three"},
        {"HSET", p + ":hash", "f1", "v1", "f2", "v2"},
        {"XADD", p + ":stream", "1-1", "field", "value", "other", "x"},
        {"XADD", p + ":stream", "1-2", "field", "second"},
        {"EXPIRE", p + ":list", "100"},
    };
    // The commands go out as one pipeline. A successful exchange only means that the replies
    // arrived; each of them may still be an error, hence the loop.
    auto setupReplies = session->exchange(setup);
    ASSERT_TRUE(setupReplies.hasValue());
    for (const RedisReply &reply : *setupReplies)
        ASSERT_NE(reply.kind(), RedisReply::Kind::error) << reply.payload();

    // The order matters: the replies are checked by position below, with the string at 0, the list
    // that has an expiry at 1 and the missing key at 6.
    const std::vector<std::string> keys = {p + ":string", p + ":list",   p + ":set",    p + ":zset",
                                           p + ":hash",   p + ":stream", p + ":missing"};
    auto infos = session->keyInfo(keys);
    ASSERT_TRUE(infos.hasValue());
    std::vector<RedisKeyType> types;
    for (const RedisKeyInfo &info : *infos)
        types.push_back(info.type);
    EXPECT_EQ(types, (std::vector<RedisKeyType>{RedisKeyType::string, RedisKeyType::list, RedisKeyType::set,
                                                RedisKeyType::zset, RedisKeyType::hash, RedisKeyType::stream,
                                                RedisKeyType::none}));
    // TTL answers -1 for a key without an expiry and -2 for a key that does not exist. The list
    // was given 100 seconds, so its value lies between 1 and 100, depending on the time already
    // spent.
    EXPECT_EQ((*infos)[0].ttl, -1);
    EXPECT_GT((*infos)[1].ttl, 0);
    EXPECT_LE((*infos)[1].ttl, 100);
    EXPECT_EQ((*infos)[6].ttl, -2);
    EXPECT_EQ((*infos)[6].key, p + ":missing");
    // No keys is a valid request and succeeds, so a caller with an empty page needs no special
    // case.
    EXPECT_TRUE(session->keyInfo({}).hasValue());

    struct Case {
        std::string key;
        RedisKeyType type;
        std::size_t limit;
        RedisValue expected;
    };
    // The limit counts elements, pairs or entries from the start of the value: 3 of the ten list
    // items, 2 of the three scored members, 1 of the two stream entries. A limit of 0 gives an
    // empty list, not the whole one. Scores are compared as the text the server sends, such as
    // "1.5".
    const std::vector<Case> cases = {
        {p + ":string", RedisKeyType::string, 10, RedisValue::String{binary}},
        {p + ":list", RedisKeyType::list, 3, RedisValue::List{{"0", "1", "2"}}},
        {p + ":list", RedisKeyType::list, 0, RedisValue::List{}},
        {p + ":zset", RedisKeyType::zset, 2, RedisValue::ZSet{{{"one", "1.5"}, {"two", "2"}}}},
        {p + ":hash", RedisKeyType::hash, 10, RedisValue::Hash{{{"f1", "v1"}, {"f2", "v2"}}}},
        {p + ":stream", RedisKeyType::stream, 1, RedisValue::Stream{{{"1-1", {{"field", "value"}, {"other", "x"}}}}}},
        {p + ":missing", RedisKeyType::none, 10, RedisValue::None{}},
        // Listed as a string, gone (expired or deleted) by the time it is read: missing, never "".
        {p + ":missing", RedisKeyType::string, 10, RedisValue::None{}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key + " " + std::string(rawValue(c.type)) + " " + std::to_string(c.limit));
        auto value = session->value(c.key, c.type, c.limit);
        ASSERT_TRUE(value.hasValue());
        EXPECT_EQ(*value, c.expected);
    }
    // A read by the wrong type (the key changed type since it was listed) fails with the server's
    // error: an empty value in its place would invite overwriting the key.
    for (const RedisKeyType type : {RedisKeyType::list, RedisKeyType::hash}) {
        auto wrong = session->value(p + ":string", type, 10);
        ASSERT_FALSE(wrong.hasValue());
        EXPECT_NE(errorMessage(wrong.error()).find("WRONGTYPE"), std::string::npos) << errorMessage(wrong.error());
    }
    // The opposite mismatch: a list read as a string has to fail too, although strings are read
    // with other commands than lists and hashes.
    auto wrongString = session->value(p + ":list", RedisKeyType::string, 10);
    EXPECT_FALSE(wrongString.hasValue());
    auto set = session->value(p + ":set", RedisKeyType::set, 10);
    ASSERT_TRUE(set.hasValue());
    // Redis promises no order for the members of a set, so they are compared as a std::set.
    auto members = std::get<RedisValue::Set>(set->value).members;
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()), (std::set<std::string>{"a", "b", "c"}));

    std::vector<std::string> unlink = {"UNLINK"};
    unlink.insert(unlink.end(), keys.begin(), keys.end());
    EXPECT_TRUE(session->command(unlink).hasValue());
    session->close();
}

// A string past the prefix bound is read as its start with its whole size; wholeString reads it all.
TEST(RedisSession, ALongStringIsReadAsItsStartUntilAskedWhole)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp());
    ASSERT_TRUE(session);
    const std::string key = unique("long");
    // The letter changes exactly at the bound, so a prefix one byte too long would end in 'b' and
    // one byte too short would lose an 'a'.
    const std::string bytes = std::string(KeyValueSession::stringPrefixBytes, 'a') + std::string(1000, 'b');
    ASSERT_TRUE(session->command({"SET", key, bytes}).hasValue());
    auto start = session->value(key, RedisKeyType::string, 10);
    ASSERT_TRUE(start.hasValue()) << errorMessage(start.error());
    // This is a reference into the result above, which has to outlive the checks on it.
    const auto &prefix = std::get<RedisValue::String>(start->value);
    EXPECT_EQ(prefix.bytes, bytes.substr(0, KeyValueSession::stringPrefixBytes));
    EXPECT_EQ(prefix.wholeSize, std::optional<std::uint64_t>(bytes.size()));
    auto whole = session->wholeString(key);
    ASSERT_TRUE(whole.hasValue());
    // The expected value carries no whole size: that is what tells a string read in full from one
    // of which only the start was read.
    EXPECT_EQ(*whole, RedisValue(RedisValue::String{bytes}));
    ASSERT_TRUE(session->command({"UNLINK", key}).hasValue());
    // A key deleted in the meantime reads as none, not as a failure and not as an empty string.
    auto gone = session->wholeString(key);
    ASSERT_TRUE(gone.hasValue());
    EXPECT_TRUE(gone->isNone());
    session->close();
}

TEST(RedisSession, ScansOneHundredThousandKeysAndCountsThem)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp("7"));
    // A database of its own keeps the 100,000 keys away from the ones the other tests here work
    // on, and lets the count be checked against index 7 below.
    ASSERT_TRUE(session);
    const std::string p = unique("scan");
    constexpr int total = 100'000;
    std::vector<RedisCommand> batch;
    // Builds 100 MSET commands of 1,000 keys each, all sent in a single exchange, which avoids one
    // round trip per key.
    for (int i = 0; i < total; i += 1000) {
        RedisCommand mset = {"MSET"};
        for (int j = i; j < i + 1000; ++j) {
            mset.push_back(p + ":" + std::to_string(j));
            mset.push_back("v");
        }
        batch.push_back(std::move(mset));
    }
    ASSERT_TRUE(session->exchange(batch).hasValue());

    // SCAN may return the same key more than once while the server resizes its table, so the keys
    // are collected in a set and only distinct ones count.
    std::set<std::string> seen;
    std::string cursor = "0";
    int pages = 0;
    // The cursor "0" both starts a scan and marks its end, so the test comes after the first page.
    // An empty page does not end the scan; the cap on pages stops the loop if the cursor never
    // comes back to "0".
    do {
        auto page = session->scan(cursor, p + ":*", 1000);
        ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
        seen.insert(page->keys.begin(), page->keys.end());
        cursor = page->cursor;
        ++pages;
    } while (cursor != "0" && pages < 100'000);
    EXPECT_EQ(seen.size(), std::size_t(total));
    EXPECT_TRUE(seen.count(p + ":99999"));

    auto counts = session->keyCounts();
    ASSERT_TRUE(counts.hasValue());
    // At least, not exactly: other keys may live in the same database.
    EXPECT_GE((*counts)[7], total);

    std::vector<RedisCommand> cleanup;
    std::vector<std::string> keys(seen.begin(), seen.end());
    for (std::size_t i = 0; i < keys.size(); i += 1000) {
        RedisCommand unlink = {"UNLINK"};
        // The end of each slice is capped at the size of the list, so a last group of fewer than
        // 1,000 keys does not run past it.
        unlink.insert(unlink.end(), keys.begin() + long(i), keys.begin() + long(std::min(i + 1000, keys.size())));
        cleanup.push_back(std::move(unlink));
    }
    EXPECT_TRUE(session->exchange(cleanup).hasValue());
    session->close();
}

// Eight threads share one session, each sending 200 pairs of ECHO commands. As ECHO returns its
// argument, a reply handed to the wrong thread or in the wrong order is seen at once.
TEST(RedisSession, PipelinedExchangesFromManyThreadsEachGetTheirOwnReplies)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp());
    ASSERT_TRUE(session);
    std::atomic<int> mismatches{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // The thread and round numbers make each word unique, and its length grows with
                // the round, so replies of different sizes are in flight together. Thread 2 in
                // round 3 sends "2:3xxx".
                const std::string word = std::to_string(t) + ":" + std::to_string(i) + std::string(std::size_t(i), 'x');
                auto replies = session->exchange({{"ECHO", word}, {"ECHO", word + "!"}});
                if (!replies)
                    ++failures;
                else if ((*replies)[0] != RedisReply::bulk(word) || (*replies)[1] != RedisReply::bulk(word + "!"))
                    ++mismatches;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(mismatches, 0);
    session->close();
}

TEST(RedisSession, DeeplyNestedScriptRepliesArriveWhole)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp());
    ASSERT_TRUE(session);
    // The server gives each connection its own id, so finding the same id at the end proves that
    // the deep replies did not cost the connection.
    auto id = session->command({"CLIENT", "ID"});
    ASSERT_TRUE(id.hasValue());
    // The server's own limit for a script's reply is its Lua stack: about 8,000 levels.
    for (const int levels : {200, 7000}) {
        SCOPED_TRACE(levels);
        // The script starts from {1} and wraps it once per level, so 200 levels give 201 nested
        // arrays around the integer 1; hence the levels + 1 expected below.
        auto reply = session->command({"EVAL", "local t = {1} for i = 1, tonumber(ARGV[1]) do t = {t} end return t",
                                       "0", std::to_string(levels)});
        ASSERT_TRUE(reply.hasValue()) << errorMessage(reply.error());
        int depth = 0;
        const RedisReply *at = &*reply;
        // The check for an empty array comes before the step down, as elements()[0] would not
        // exist there.
        while (at->kind() == RedisReply::Kind::array && !at->elements().empty()) {
            at = &at->elements()[0];
            ++depth;
        }
        EXPECT_EQ(depth, levels + 1);
        EXPECT_EQ(*at, RedisReply::integer(1));
    }
    // The same connection goes on.
    auto after = session->command({"CLIENT", "ID"});
    ASSERT_TRUE(after.hasValue());
    EXPECT_EQ(*after, *id);
}

TEST(RedisSession, ReopensAfterClientKillOnItsDatabase)
{
    REQUIRE_REDIS();
    auto session = openOrFail(tcp());
    // The kill comes from a second session, so the session under test learns of it only when it
    // next uses its connection.
    auto killer = openOrFail(tcp());
    ASSERT_TRUE(session && killer);
    ASSERT_TRUE(session->select(5).hasValue());
    auto id = session->command({"CLIENT", "ID"});
    ASSERT_TRUE(id.hasValue());
    auto killed = killer->command({"CLIENT", "KILL", "ID", std::to_string(id->integerPayload())});
    ASSERT_TRUE(killed.hasValue());
    // CLIENT KILL with an ID filter answers with the number of connections closed: 1 means that
    // the right one was found.
    ASSERT_EQ(*killed, RedisReply::integer(1));

    // The first operation after the kill may fail on the dead connection; the next one reopens.
    auto after = session->command({"CLIENT", "ID"});
    if (!after)
        after = session->command({"CLIENT", "ID"});
    ASSERT_TRUE(after.hasValue()) << errorMessage(after.error());
    // A different id proves that this is a new connection. A new connection starts on database 0
    // without a name, so the session has to select 5 and set its name again; CLIENT INFO confirms
    // both from the server's side.
    EXPECT_NE(after->integerPayload(), id->integerPayload());
    EXPECT_EQ(session->currentDatabase(), 5);
    auto client = session->command({"CLIENT", "INFO"});
    ASSERT_TRUE(client.hasValue());
    EXPECT_NE(client->stringValue()->find(" db=5 "), std::string::npos);
    EXPECT_NE(client->stringValue()->find(" name=Pelmar "), std::string::npos);
    session->close();
    killer->close();
}

// A peer on loopback that answers each command it reads with the next scripted reply; a script
// entry of "" leaves that command and everything after it unanswered. With `holdFrom`, the replies
// from that command on wait until `holdCount` such commands have arrived (at most one second):
// only a client that writes before it reads gets them at once.
class ScriptedPeer {
public:
    // The outer list has one script per connection, in the order of their arrival. With the
    // defaults no reply is held, since no count can exceed SIZE_MAX.
    explicit ScriptedPeer(std::vector<std::vector<std::string>> connections, std::size_t holdFrom = SIZE_MAX,
                          std::size_t holdCount = 0)
        : m_connections(std::move(connections)), m_holdFrom(holdFrom), m_holdCount(holdCount)
    {
        const test::LoopbackListener listener = test::listenOnLoopback(4);
        m_listener = listener.fd;
        m_port = listener.port;
        // The thread starts last, when the listener and the port are set. The socket already
        // listens by then, so a client can connect as soon as the constructor returns.
        m_thread = std::thread([this] { serve(); });
    }
    ~ScriptedPeer()
    {
        // The order matters: the flag ends the receive loop, the shutdown wakes a thread blocked
        // in accept, and only then can the join return. A thread waiting in recv sees the flag
        // within about 100 ms, thanks to its receive timeout.
        m_stop = true;
        ::shutdown(m_listener, SHUT_RDWR);
        ::close(m_listener);
        m_thread.join();
    }
    int port() const { return m_port; }
    int accepted() const { return m_accepted; }
    bool holdTimedOut() const { return m_holdTimedOut; }
    // Requests read in full on all connections so far.
    std::size_t requests() const { return m_requests; }

private:
    // Connections are served one after the other: the next script begins only when the client has
    // closed the current connection. Each one gets a new parser and starts at the first entry of
    // its script.
    void serve()
    {
        for (const auto &script : m_connections) {
            int client = ::accept(m_listener, nullptr, nullptr);
            // Accept fails once the destructor has shut the listener down, which ends the thread.
            if (client < 0)
                return;
            ++m_accepted;
            RespParser parser;
            std::string pending;
            std::size_t next = 0;
            bool silent = false;
            std::size_t received = 0;
            std::string held;
            // The 100 ms timeout on recv lets the loop look at the stop flag and at the age of the
            // held replies even when the client sends nothing.
            timeval wait{0, 100'000};
            ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            auto holdStarted = Clock::now();
            char chunk[4096];
            while (!m_stop) {
                ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
                // This comes before the checks on n, so it also runs when recv merely timed out.
                // That is the case that matters: a client waiting for its first reply sends
                // nothing more. Releasing the held replies lets it finish, and the flag tells the
                // test why.
                if (!held.empty() && Clock::now() - holdStarted > 1s) {
                    m_holdTimedOut = true;
                    ::send(client, held.data(), held.size(), MSG_NOSIGNAL);
                    held.clear();
                }
                // EAGAIN is the receive timeout and not the end of the connection, so it has to be
                // told apart before the test for n <= 0.
                if (n < 0 && errno == EAGAIN)
                    continue;
                if (n <= 0)
                    break;
                pending.append(chunk, std::size_t(n));
                // One read may bring several pipelined requests, or part of one. A request is
                // framed as an array of bulk strings, so the reply parser reads it as well.
                while (true) {
                    auto step = parser.feed(pending);
                    pending.erase(0, step.consumed);
                    if (step.state != RespParser::State::complete)
                        break;
                    (void)parser.takeReply();
                    ++m_requests;
                    // Silence is permanent for the connection: later requests are still read and
                    // counted, but not answered. Running past the end of the script has the same
                    // effect as an empty entry.
                    if (silent || next >= script.size() || script[next].empty()) {
                        silent = true;
                        continue;
                    }
                    const std::string &reply = script[next++];
                    // With holdFrom 4 and holdCount 2, the replies to requests 1 to 4 go out at
                    // once. The fifth is held, because 5 is below 4 + 2; the sixth is added to it
                    // and both leave in one send.
                    if (++received > m_holdFrom) {
                        if (held.empty())
                            holdStarted = Clock::now();
                        held += reply;
                        if (received < m_holdFrom + m_holdCount)
                            continue;
                        ::send(client, held.data(), held.size(), MSG_NOSIGNAL);
                        held.clear();
                        continue;
                    }
                    ::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
            }
            ::close(client);
        }
    }

    std::vector<std::vector<std::string>> m_connections;
    std::size_t m_holdFrom;
    std::size_t m_holdCount;
    std::atomic<bool> m_holdTimedOut{false};
    int m_listener = -1;
    int m_port = 0;
    // The atomics are shared between the serving thread and the test's own threads, which poll the
    // counters while the peer is running.
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_accepted{0};
    std::atomic<std::size_t> m_requests{0};
    std::thread m_thread;
};

// PING, CLIENT SETNAME, INFO server, CONFIG GET databases: no password is configured.
const std::vector<std::string> login = {"+PONG\r\n", "+OK\r\n", "$24\r\nredis_version:7.9.9\r\nx:y\r\n",
                                        "-ERR unknown command 'CONFIG'\r\n"};

// The waits last 400 ms, far below the limits of 2 to 3 s in the tests, so these tell a deadline
// that works from one that is ignored, even on a slow machine.
RedisSession::Deadlines shortDeadlines()
{
    RedisSession::Deadlines deadlines;
    deadlines.connect = 2000ms;
    deadlines.login = 400ms;
    deadlines.ping = 400ms;
    deadlines.close = 400ms;
    deadlines.read = 400ms;
    return deadlines;
}

// The missing password matters: an AUTH command would take the first entry of the login script and
// shift the replies after it by one.
ConnectParameters peerParameters(const ScriptedPeer &peer)
{
    return redisParameters(WireEndpoint::tcp("127.0.0.1", peer.port()), "", std::nullopt);
}

TEST(RedisSession, StuckServerNeverHangsLoginPingOrClose)
{
    {
        // Silent from the first byte: the login gives up at its deadline.
        ScriptedPeer peer({{""}});
        const auto start = Clock::now();
        auto session = RedisSession::open(peerParameters(peer), shortDeadlines());
        ASSERT_FALSE(session.hasValue());
        EXPECT_EQ(errorMessage(session.error()), "Il server non ha risposto in tempo.");
        EXPECT_LT(Clock::now() - start, 3s);
    }
    {
        std::vector<std::string> script = login;
        // The four login replies are followed by an empty entry, so the session opens normally and
        // its first command after the login gets no answer.
        script.push_back("");
        ScriptedPeer peer({script});
        auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
        ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
        auto session = *opened;
        // A server without CONFIG keeps 16 databases; the version comes from INFO.
        EXPECT_EQ(session->databaseCount(), 16);
        EXPECT_EQ(session->serverVersion(), "Redis 7.9.9");

        auto start = Clock::now();
        auto ping = session->ping();
        ASSERT_FALSE(ping.hasValue());
        EXPECT_EQ(errorMessage(ping.error()), "Il server non ha risposto in tempo.");
        EXPECT_LT(Clock::now() - start, 3s);
        start = Clock::now();
        session->close();
        EXPECT_LT(Clock::now() - start, 2s);
    }
    {
        // A command that the server never answers holds the turn; close still ends in time and
        // the waiting command fails instead of hanging.
        std::vector<std::string> script = login;
        script.push_back("");
        ScriptedPeer peer({script});
        auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
        ASSERT_TRUE(opened.hasValue());
        auto session = *opened;
        std::atomic<bool> commandFailed{false};
        // BLPOP with a timeout of 0 waits without end, so only the close can end this command.
        std::thread blocked([&] { commandFailed = !session->command({"BLPOP", "k", "0"}).hasValue(); });
        // The fifth request, after the four of the login, is the BLPOP. Waiting for it makes sure
        // that the command is already under way when close is called; otherwise close might come
        // first and the test would prove nothing.
        const bool sent = test::waitUntil([&] { return peer.requests() == login.size() + 1; });
        EXPECT_TRUE(sent) << "the BLPOP reached the peer";
        const auto start = Clock::now();
        session->close();
        // The join lies inside the measured time, so the 2 s cover the release of the blocked
        // command as well as the close itself.
        blocked.join();
        EXPECT_LT(Clock::now() - start, 2s);
        EXPECT_TRUE(commandFailed);
    }
}

// The window's own reads give up at the read deadline on a server that stops answering; a command
// typed by the user is not cut (BLPOP may wait as long as it asks).
TEST(RedisSession, AStalledReplyToTheWindowsOwnReadsEndsAtTheReadDeadline)
{
    std::vector<std::string> script = login;
    script.push_back("");
    ScriptedPeer peer({script});
    auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    auto session = *opened;
    const auto start = Clock::now();
    // The scan is the first command after the login and meets the empty entry. The read deadline
    // of 400 ms has to end it, well within the 3 s allowed below.
    auto page = session->scan("0", "*", 500);
    ASSERT_FALSE(page.hasValue());
    EXPECT_EQ(errorMessage(page.error()), "Il server non ha risposto in tempo.");
    EXPECT_LT(Clock::now() - start, 3s);
    session->close();
}

// A stop ends a scan step or a type read while the server stalls, long before the read deadline;
// the connection it dropped is reopened by the next operation, and a step asked after the stop
// sends nothing.
TEST(RedisSession, AStopEndsAStalledScanAndTheNextOperationReopens)
{
    std::vector<std::string> stalled = login;
    stalled.push_back("");
    std::vector<std::string> second = login;
    second.push_back("");
    std::vector<std::string> third = login;
    third.push_back("+PONG\r\n");
    // One script per connection: the scan stalls on the first, keyInfo on the second, and the
    // final PING is answered on the third.
    ScriptedPeer peer({stalled, second, third});
    RedisSession::Deadlines deadlines = shortDeadlines();
    // With the read deadline at 60 s, a read that ends within 5 s can only have been ended by the
    // stop.
    deadlines.read = 60s;
    auto opened = RedisSession::open(peerParameters(peer), deadlines);
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    auto session = *opened;
    using Read = std::function<bool(std::stop_token)>;
    const std::vector<std::pair<const char *, Read>> reads = {
        {"scan", [&](std::stop_token stop) { return session->scan("0", "*", 500, stop).hasValue(); }},
        {"keyInfo", [&](std::stop_token stop) { return session->keyInfo({"k"}, stop).hasValue(); }},
    };
    // Counts requests over all connections. It starts at the 4 of the first login; the scan makes
    // 5, the second login 9, and the first request of keyInfo 10.
    std::size_t expectedRequests = login.size();
    for (const auto &[name, read] : reads) {
        SCOPED_TRACE(name);
        std::stop_source stop;
        // Starts as true, so that the check below passes only if the reader has stored a failed
        // read.
        std::atomic<bool> succeeded{true};
        std::thread reader([&] { succeeded = read(stop.get_token()); });
        ++expectedRequests;
        // At least, not equal: keyInfo sends more than one command for its key, and the count may
        // jump past the expected number between two polls.
        const bool sent = test::waitUntil([&] { return peer.requests() >= expectedRequests; });
        EXPECT_TRUE(sent) << "the read reached the peer";
        const auto start = Clock::now();
        stop.request_stop();
        reader.join();
        EXPECT_LT(Clock::now() - start, 5s);
        EXPECT_FALSE(succeeded);
        expectedRequests += login.size();
    }
    std::stop_source already;
    already.request_stop();
    // The token is already stopped, so nothing may reach the peer. A SCAN sent here would take the
    // one "+PONG" of the third script and leave the PING below without a reply.
    auto refused = session->scan("0", "*", 500, already.get_token());
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), "Lettura interrotta.");
    auto pong = session->command({"PING"});
    ASSERT_TRUE(pong.hasValue()) << errorMessage(pong.error());
    EXPECT_EQ(*pong, RedisReply::status("PONG"));
    // Three connections: the first one and one reopening after each of the two stopped reads.
    EXPECT_EQ(peer.accepted(), 3);
    session->close();
}

TEST(RedisSession, WritesTheNextRequestBeforeTheFirstReplyIsRead)
{
    std::vector<std::string> script = login;
    script.push_back("+first\r\n");
    script.push_back("+second\r\n");
    // Holding starts after the 4 login replies and lasts until 2 more requests have arrived. A
    // client that waits for the first reply before writing the second request gets it only after
    // the one-second limit, and holdTimedOut reports it.
    ScriptedPeer peer({script}, login.size(), 2);
    auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
    ASSERT_TRUE(opened.hasValue());
    auto session = *opened;
    // The result type needs a value from the start; this error stays visible if the thread never
    // stores its own.
    SessionResult<RedisReply> first = unexpected(SessionError(Error("not run")));
    std::thread earlier([&] { first = session->command({"ECHO", "first"}); });
    // The first request is read (and its reply held) before the second is written.
    const bool firstRead = test::waitUntil([&] { return peer.requests() == login.size() + 1; });
    EXPECT_TRUE(firstRead) << "the first request reached the peer";
    auto second = session->command({"ECHO", "second"});
    // The join has to come before the checks, since the other thread writes to first.
    earlier.join();
    ASSERT_TRUE(first.hasValue());
    ASSERT_TRUE(second.hasValue());
    EXPECT_EQ(*first, RedisReply::status("first"));
    EXPECT_EQ(*second, RedisReply::status("second"));
    EXPECT_FALSE(peer.holdTimedOut()) << "the second request waited for the first reply";
    session->close();
}

TEST(RedisSession, Resp3ReplyIsAProtocolViolationAndTheNextOperationReopens)
{
    std::vector<std::string> first = login;
    first.push_back("_\r\n");
    // The reopened connection's login reads the version again: a Valkey server now.
    std::vector<std::string> second = login;
    // Entry 2 of the login script is the reply to INFO. The 44 bytes are the two lines with their
    // CRLF, 21 and 23 bytes; the last CRLF closes the bulk string.
    second[2] = "$44\r\nredis_version:7.2.4\r\nvalkey_version: 8.0.1\r\n\r\n";
    second.push_back("+PONG\r\n");
    ScriptedPeer peer({first, second});
    auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
    ASSERT_TRUE(opened.hasValue());
    auto session = *opened;
    auto broken = session->command({"PING"});
    ASSERT_FALSE(broken.hasValue());
    EXPECT_EQ(errorMessage(broken.error()), "Risposta inattesa dal server: RESP '_'");
    auto again = session->command({"PING"});
    ASSERT_TRUE(again.hasValue()) << errorMessage(again.error());
    EXPECT_EQ(*again, RedisReply::status("PONG"));
    // Two accepted connections show that the broken one was given up: after a framing error there
    // is no telling where the next reply begins.
    EXPECT_EQ(peer.accepted(), 2);
    // The reply names both versions, and the Valkey one wins over the redis_version sent beside
    // it; the space before the number is trimmed.
    EXPECT_EQ(session->serverVersion(), "Valkey 8.0.1");
    session->close();
}

// The length counts bytes, not characters, so bulk("0") is "$1", CRLF, "0", CRLF.
std::string bulk(const std::string &bytes) { return "$" + std::to_string(bytes.size()) + "\r\n" + bytes + "\r\n"; }

// A SCAN-family reply: cursor 0 and `elements` bulk strings.
std::string scanReply(std::size_t elements)
{
    // The cursor "0" says that the scan is finished, so the client has no reason to ask for a
    // second page.
    std::string out = "*2\r\n" + bulk("0") + "*" + std::to_string(elements) + "\r\n";
    for (std::size_t i = 0; i < elements; ++i)
        out += bulk("m" + std::to_string(i));
    return out;
}

// What a server may send that a healthy one would not: SSCAN and HSCAN answering far more than
// COUNT asks, and a cluster node's redirections on reads.
TEST(RedisSession, RepliesPastTheLimitAndRedirectionsAreBounded)
{
    std::vector<std::string> script = login;
    // The peer answers by position and does not look at the commands, so these entries must match
    // the order and number of the commands each read sends. One command more or fewer would shift
    // the replies after it.
    script.push_back(scanReply(5000));                     // SSCAN
    script.push_back(scanReply(6000));                     // HSCAN
    script.push_back("-MOVED 3999 127.0.0.1:6381\r\n");   // TYPE
    script.push_back(":-1\r\n");                           // TTL
    for (int i = 0; i < 3; ++i)                            // EXISTS, STRLEN, GETRANGE
        script.push_back("-MOVED 3999 127.0.0.1:6381\r\n");
    script.push_back("+PONG\r\n");
    ScriptedPeer peer({script});
    auto opened = RedisSession::open(peerParameters(peer), shortDeadlines());
    ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
    auto session = *opened;
    auto set = session->value("s", RedisKeyType::set, 10);
    ASSERT_TRUE(set.hasValue()) << errorMessage(set.error());
    // The limit holds on the client's side: 10 of the 5,000 members sent are returned.
    EXPECT_EQ(std::get<RedisValue::Set>(set->value).members.size(), 10u);
    auto hash = session->value("h", RedisKeyType::hash, 10);
    ASSERT_TRUE(hash.hasValue()) << errorMessage(hash.error());
    // HSCAN sends fields and values in turn, so 6,000 elements are 3,000 pairs, and the limit of
    // 10 counts pairs.
    EXPECT_EQ(std::get<RedisValue::Hash>(hash->value).fields.size(), 10u);
    const std::string cluster = "Il server è un nodo di un cluster e la chiave sta su un altro nodo (MOVED 3999 "
                                "127.0.0.1:6381): Pelmar non segue i rinvii del cluster, connettiti al nodo indicato.";
    auto info = session->keyInfo({"k"});
    ASSERT_FALSE(info.hasValue());
    EXPECT_EQ(errorMessage(info.error()), cluster);
    auto string = session->value("k", RedisKeyType::string, 10);
    ASSERT_FALSE(string.hasValue());
    EXPECT_EQ(errorMessage(string.error()), cluster);
    // This ping shows that the connection is still in step after the oversized replies and the
    // redirections; it is answered by the last entry of the script.
    EXPECT_TRUE(session->ping().hasValue());
    session->close();
}

TEST(RedisSession, ReadsInfoFieldsAndKeyspaceTexts)
{
    const std::string server = "# Server\r\nredis_version:7.2.4\r\nvalkey_version: 8.0.1 \r\n";
    EXPECT_EQ(RedisSession::infoField("valkey_version", server), "8.0.1");
    EXPECT_EQ(RedisSession::infoField("redis_version", server), "7.2.4");
    // The name must match up to the colon: "redis" is only the start of "redis_version" and finds
    // nothing.
    EXPECT_EQ(RedisSession::infoField("redis", server), std::nullopt);
    // The three bytes e2 80 a8 are the Unicode line separator, which ends a line here just as CRLF
    // does. The tabs around the 2 are trimmed.
    EXPECT_EQ(RedisSession::infoField("x", "a:1\xe2\x80\xa8x:\t2\t"), "2");

    const std::string keyspace = "# Keyspace\r\ndb0:keys=5,expires=0,avg_ttl=0\r\ndb3:keys=1,expires=1,avg_ttl=10\r\n"
                                 "db4:expires=2\r\ndbx:keys=9\r\ndb5:keys=zz\r\ndb6:keys=2:extra\r\n";
    // db4 has no keys field and db5 has one that is not a number; both are listed with 0. The line
    // dbx has no database number and db6 has a second colon, and neither appears.
    EXPECT_EQ(RedisSession::parseKeyspace(keyspace), (std::map<int, std::int64_t>{{0, 5}, {3, 1}, {4, 0}, {5, 0}}));
}

} // namespace
} // namespace pelmar
