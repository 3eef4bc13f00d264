// LibSQLExecutor and D1Executor where a reply goes wrong, against tests/peers/
// json_rows_hostile_peer.py: an endless rows array under a cap ends at the cap in bounded time
// and memory; a reply that is cut, nests without end, is not JSON or goes on after its end is
// the Italian protocol error, never a result. Streamed, the rows go on in batches as the reply
// comes, an endless reply ends at the cap or at the sink's failure in bounded memory, a statement
// that says it failed after its rows fails, and a stop ends a read while the peer sends nothing.
// A reply of endless statements' entries without rows ends at the entries' bound. The reader itself
// gives the same document and the same events for every split of a body, keeps one row past the
// cap, and counts each entry once.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "drivers/d1/d1_executor.h"
#include "drivers/libsql/libsql_executor.h"
#include "drivers/remote/json_reply_stream.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/drivers/measured_statement.h"
#include "tests/support/collecting_sink.h"

namespace pelmar {
namespace {

using test::timeBound;

// Puts the libSQL and D1 executors in front of a peer that answers badly over plain HTTP, and
// feeds JSONReplyStream directly with bodies cut at chosen places. In the peer tests a word inside
// an SQL comment picks the reply, and measuredStatement hands back the outcome with the time it
// took and the memory it grew by. The reader tests need no peer: they feed a body in pieces, then
// call finish, which gives the document or the error. Each peer test first checks that the peer is
// running, then takes its executors from engines(), so both engines meet the same replies.
class JSONRowsHostilePeer : public ::testing::Test {
protected:
    test::CloudPeer peer{"json_rows_hostile_peer.py", {}};

    struct Engine {
        std::string name;
        std::shared_ptr<SQLExecutor> executor;
    };

    // Builds both executors on the same loopback origin. The names are not just labels: they go
    // into the expected error texts and choose a column of expected errors, so they must match
    // what the executors write about themselves. The checks here are EXPECT because an ASSERT
    // cannot stand in a function that returns a value.
    std::vector<Engine> engines()
    {
        const std::string origin = "http://127.0.0.1:" + std::to_string(peer.port());
        auto libsql = LibSQLExecutor::create(origin, std::nullopt, std::nullopt, false);
        EXPECT_TRUE(libsql.hasValue());
        HTTPTransport plain;
        plain.plainHTTP = true;
        auto d1 = D1Executor::create("account", "database", std::string("d1-token"), D1Service{origin, plain});
        EXPECT_TRUE(d1.hasValue());
        // An executor that could not be built must not be dereferenced. The empty list makes the
        // callers' loops run no rounds, so the failed EXPECT above is what marks the test as
        // failed.
        if (!libsql || !d1)
            return {};
        return {{"libSQL", *libsql}, {"Cloudflare D1", *d1}};
    }
};

using test::Measured;

Measured measured(SQLExecutor &executor, const std::string &word, std::optional<std::size_t> cap)
{
    return test::measuredStatement([&] { return executor.execute("SELECT 1 /* peer: " + word + " */", cap); });
}

TEST_F(JSONRowsHostilePeer, AnEndlessReplyEndsAtTheCapInBoundedTimeAndMemory)
{
    ASSERT_TRUE(peer.running());
    for (const Engine &engine : engines()) {
        SCOPED_TRACE(engine.name);
        // The shared check is written for a cap of 1000, so the cap passed here has to stay the
        // same number.
        test::expectEndedAtACapOf1000(measured(*engine.executor, "endless", 1000));
    }
}

TEST_F(JSONRowsHostilePeer, EachBrokenReplyIsAnItalianProtocolError)
{
    ASSERT_TRUE(peer.running());
    struct Case {
        const char *word;
        const char *error; // "{}" stands for the engine's name
    };
    // One text serves both engines, because here they fail in the same words. Each text holds "{}"
    // exactly once; the replacement below relies on that, since a text without it would make
    // replace throw.
    const Case cases[] = {
        {"cut", "Risposta inattesa dal server: la risposta di {} si è interrotta prima della fine."},
        {"deep", "Risposta inattesa dal server: {} ha inviato un valore annidato oltre 128 livelli."},
        {"garbage", "Risposta inattesa dal server: la risposta di {} non è JSON valido."},
        {"trailing", "Risposta inattesa dal server: la risposta di {} non è JSON valido."},
        {"emptysets", "Risposta inattesa dal server: la risposta di {} porta più di 10000 risultati di istruzioni."},
    };
    for (const Engine &engine : engines())
        for (const Case &c : cases) {
            SCOPED_TRACE(engine.name + " " + c.word);
            // Read without a cap, so that no row limit can end the read before the reader reaches
            // what is wrong with the reply.
            const Measured run = measured(*engine.executor, c.word, std::nullopt);
            ASSERT_FALSE(run.result.hasValue());
            std::string expected = c.error;
            // For "deep" on libSQL this gives "Risposta inattesa dal server: libSQL ha inviato un
            // valore annidato oltre 128 livelli."
            expected.replace(expected.find("{}"), 2, engine.name);
            EXPECT_EQ(errorMessage(run.result.error()), expected);
            // A reply that breaks the protocol counts as a connection error, unlike a stopped
            // read, which the stop test expects as a database error.
            EXPECT_NE(run.result.error().connectionError(), nullptr);
            EXPECT_LT(run.took, timeBound);
            EXPECT_LT(run.grewMiB, test::memoryBoundMiB);
        }
}

// The reply holds two rows, so the three caps lie over, at and under its length. No cap and a cap
// of 2 both keep two rows and are not truncated; a cap of 1 keeps one and is. The middle case
// matters most: a cap that is reached exactly, with no row after it, must not be reported as a
// cut.
TEST_F(JSONRowsHostilePeer, AWholeReplyIsReadUnderAndOverItsCap)
{
    ASSERT_TRUE(peer.running());
    for (const Engine &engine : engines())
        for (const std::optional<std::size_t> cap :
             {std::optional<std::size_t>(), std::optional<std::size_t>(2), std::optional<std::size_t>(1)}) {
            SCOPED_TRACE(engine.name + " cap " + (cap ? std::to_string(*cap) : "none"));
            auto result = engine.executor->execute("SELECT n, s FROM t", cap);
            ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
            const std::size_t kept = cap ? std::min<std::size_t>(*cap, 2) : 2;
            ASSERT_EQ(result->rows.size(), kept);
            EXPECT_EQ(result->isTruncated, kept < 2);
            ASSERT_EQ(result->columns.size(), 2u);
            EXPECT_EQ(result->columns[1].name, "s");
            // The rows number themselves from 0 in their first column, so the last row kept holds
            // kept - 1: "1" when both are kept, "0" under a cap of 1.
            EXPECT_EQ(result->rows[kept - 1][0], DBValue::number(std::to_string(kept - 1)));
        }
}

TEST_F(JSONRowsHostilePeer, AStreamedReplyGoesOnInBatchesAndEndsAtTheCapOrTheSinkInBoundedMemory)
{
    ASSERT_TRUE(peer.running());
    for (const Engine &engine : engines()) {
        SCOPED_TRACE(engine.name);
        test::CollectingSink two;
        auto whole = engine.executor->executeStreaming("SELECT n, s FROM t", two);
        ASSERT_TRUE(whole.hasValue()) << errorMessage(whole.error());
        // Streamed rows go to the sink alone. The result still carries the columns, their numeric
        // flags and the truncation mark, which is why those are checked here and the rows on the
        // sink.
        EXPECT_TRUE(whole->rows.empty());
        EXPECT_FALSE(whole->isTruncated);
        ASSERT_EQ(whole->columns.size(), 2u);
        EXPECT_TRUE(whole->columns[0].isNumeric);
        EXPECT_FALSE(whole->columns[1].isNumeric);
        ASSERT_EQ(two.names.size(), 2u);
        EXPECT_EQ(two.names[1].name, "s");
        EXPECT_EQ(two.count, 2u);
        EXPECT_EQ(two.first.at(0), "0");

        // Under a cap over several batches: exactly the cap, said to be cut.
        test::CollectingSink capped;
        // Nobody requests this stop, so the cap of 5000 is what has to end the endless reply.
        StatementStop stop;
        test::Measured atCap = test::measuredStatement([&] {
            return engine.executor->executeStreamingStoppable("SELECT 1 /* peer: endless */", capped, 5000, stop,
                                                              false);
        });
        ASSERT_TRUE(atCap.result.hasValue()) << errorMessage(atCap.result.error());
        EXPECT_TRUE(atCap.result->isTruncated);
        EXPECT_EQ(capped.count, 5000u);
        // At least three calls for 5000 rows rule out a reader that gathers them all and hands
        // them over in one go.
        EXPECT_GE(capped.calls, 3u);
        EXPECT_LT(atCap.took, timeBound);

        // Without one, the sink's failure ends it, long after the reply outgrew the memory bound.
        test::CollectingSink failing;
        // The failure is set this far out so that a reader which kept the rows it had already
        // handed on would have time to outgrow the memory bound. For this run only the growth is
        // checked, not the time.
        failing.failAfter = 1'500'000;
        test::Measured failed = test::measuredStatement(
            [&] { return engine.executor->executeStreaming("SELECT 1 /* peer: endless */", failing); });
        ASSERT_FALSE(failed.result.hasValue());
        EXPECT_EQ(errorMessage(failed.result.error()), "Scrittura non riuscita.");
        // The sink takes rows in batches, so its count may pass the failing point rather than stop
        // exactly on it.
        EXPECT_GE(failing.count, failing.failAfter);
        EXPECT_LT(failed.grewMiB, test::memoryBoundMiB);
    }
}

TEST_F(JSONRowsHostilePeer, EachBrokenStreamedReplyFailsTheStatement)
{
    ASSERT_TRUE(peer.running());
    struct Case {
        const char *word;
        const char *libSQL; // none: the engine answers it as any statement
        const char *d1;
    };
    // Here the texts are written out for each engine, because the last two cases differ: "failed"
    // carries the statement's own error, and "quietfail" is a failure for D1 alone.
    const Case cases[] = {
        {"cut", "Risposta inattesa dal server: la risposta di libSQL si è interrotta prima della fine.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 si è interrotta prima della fine."},
        {"deep", "Risposta inattesa dal server: libSQL ha inviato un valore annidato oltre 128 livelli.",
         "Risposta inattesa dal server: Cloudflare D1 ha inviato un valore annidato oltre 128 livelli."},
        {"garbage", "Risposta inattesa dal server: la risposta di libSQL non è JSON valido.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 non è JSON valido."},
        {"trailing", "Risposta inattesa dal server: la risposta di libSQL non è JSON valido.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 non è JSON valido."},
        {"rowsfirst", "Risposta inattesa dal server: la risposta di libSQL porta righe prima delle loro colonne.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 porta righe prima delle loro colonne."},
        {"notalist", "Risposta inattesa dal server: la risposta di libSQL porta una riga che non è una lista.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 porta una riga che non è una lista."},
        // Entries without end, each a row set of its own with no rows.
        {"emptysets", "Risposta inattesa dal server: la risposta di libSQL porta più di 10000 risultati di istruzioni.",
         "Risposta inattesa dal server: la risposta di Cloudflare D1 porta più di 10000 risultati di istruzioni."},
        // Rows, and then the statement's failure: the rows are no result.
        {"failed", "boom libSQL", "boom D1"},
        {"quietfail", nullptr, "Cloudflare D1 ha risposto che l'istruzione non è riuscita."},
    };
    for (const Engine &engine : engines())
        for (const Case &c : cases) {
            // Whatever is not named "libSQL" takes the D1 column, so a third engine in engines()
            // would need a column of its own here.
            const char *expected = engine.name == "libSQL" ? c.libSQL : c.d1;
            if (!expected)
                continue;
            SCOPED_TRACE(engine.name + " " + c.word);
            test::CollectingSink sink;
            StatementStop stop;
            // Rows may already have reached the sink when the error comes, since streaming hands
            // them on before the reply has ended. The test therefore judges the result alone and
            // expects nothing of the sink's count.
            const Measured read = test::measuredStatement([&] {
                return engine.executor->executeStreamingStoppable(std::string("SELECT 1 /* peer: ") + c.word + " */",
                                                                  sink, 100, stop, false);
            });
            ASSERT_FALSE(read.result.hasValue());
            EXPECT_EQ(errorMessage(read.result.error()), expected);
            EXPECT_LT(read.took, timeBound);
            EXPECT_LT(read.grewMiB, test::memoryBoundMiB);
        }
}

// Stops both kinds of read, the streamed one and the one that gathers rows under a cap, while they
// wait for bytes that do not come. Noticing the stop only when the next piece arrives would not be
// enough.
TEST_F(JSONRowsHostilePeer, AStopEndsAReadWhileThePeerSendsNothing)
{
    ASSERT_TRUE(peer.running());
    for (const Engine &engine : engines())
        for (const bool streamed : {true, false}) {
            SCOPED_TRACE(engine.name + (streamed ? " streamed" : " capped"));
            StatementStop stop;
            test::CollectingSink sink;
            const auto started = std::chrono::steady_clock::now();
            // The read blocks, so it runs on a thread of its own while this one requests the stop.
            // The lambda holds stop and sink by reference. They are declared before the future, so
            // they outlive it, and the destructor of a future from std::async waits for its task;
            // a failed ASSERT that leaves early therefore does not pull them away from a running
            // read.
            auto running = std::async(std::launch::async, [&] {
                const std::string sql = "SELECT 1 /* peer: stall */";
                return streamed ? engine.executor->executeStreamingStoppable(sql, sink, std::nullopt, stop, false)
                                : engine.executor->executeStoppable(sql, 10'000, stop);
            });
            // The peer has sent its rows and stalls well before the stop comes.
            ASSERT_EQ(running.wait_for(std::chrono::seconds(1)), std::future_status::timeout);
            stop.request();
            ASSERT_EQ(running.wait_for(timeBound), std::future_status::ready);
            auto read = running.get();
            ASSERT_FALSE(read.hasValue());
            // A stop is reported as the statement's own error and not as a broken connection.
            EXPECT_NE(read.error().databaseError(), nullptr) << errorMessage(read.error());
            if (streamed) {
                // At least one full batch must have been handed on before the stall, which shows
                // that rows reach the sink while the reply is still open. The gathering read does
                // not use the sink, so the check is for the streamed one alone.
                EXPECT_GE(sink.count, RowSinkFeed::batchRows);
            }
            // Counted from before the read began, so it includes the second spent waiting above
            // and is stricter than the wait after the stop.
            EXPECT_LT(std::chrono::steady_clock::now() - started, timeBound);
        }
}

// Notes every event of the reader in order, as one text.
struct EventLog final : JSONReplyStream::Watcher {
    // The test's row handler appends to this same text, so rows and watcher events stand in the
    // one order in which the reader gave them.
    std::string text;
    bool opened(std::size_t level) override
    {
        text += "open " + std::to_string(level) + ";";
        return true;
    }
    bool member(std::size_t level, std::string_view key, std::string_view value) override
    {
        // The value is written as it arrives, quotes and escapes included: the baton b"1 appears
        // as "b\"1". Key and value are views, so they are copied into the text at once.
        text += "member " + std::to_string(level) + " " + std::string(key) + "=" + std::string(value) + ";";
        return true;
    }
    bool closed(std::size_t level) override
    {
        text += "close " + std::to_string(level) + ";";
        return true;
    }
};

TEST(JSONReplyStream, EverySplitOfTheBodyReadsTheSame)
{
    const std::string body = "{\"baton\": \"b1\", \"results\": [{\"response\": {\"result\": {\"cols\": "
                             "[{\"name\": \"n\"}], \"rows\": [[-1.5e3], [\"t\\u00e9\\\"\"], [null], [true]]}}}, "
                             "{\"type\": \"close\", \"rows\": [1, 2]}], \"n\": 12}\n";
    const Json whole = Json::parse(body);
    for (const std::optional<std::size_t> cap : {std::optional<std::size_t>(), std::optional<std::size_t>(2)})
        for (std::size_t split = 0; split <= body.size(); ++split) {
            SCOPED_TRACE(split);
            // The path leads from the outer object to the rows, with "" standing for the entries
            // of an array. With false as the last argument the reader goes on past the cap to the
            // end of the body, so "n": 12 is still in the document and endedAtCap stays false.
            JSONReplyStream reader("libSQL", {"results", "", "response", "result", "rows"}, cap, false);
            ASSERT_TRUE(reader.feed(std::string_view(body).substr(0, split)));
            reader.feed(std::string_view(body).substr(split));
            auto read = reader.finish();
            ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
            Json expected = whole;
            if (cap)
                expected["results"][0]["response"]["result"]["rows"].erase(3);
            EXPECT_EQ(*read, expected);
            EXPECT_FALSE(reader.endedAtCap());
        }
}

// A value in flight is refused as soon as its bytes pass the reader's bound, however the body is
// cut into pieces: one piece of the whole body, random pieces, a byte at a time. Generated bodies
// of rows far under or far over the bound, each verdict beside the oracle (refused at the first
// row over the bound, every row before it handed on).
TEST(JSONReplyStream, AValueOverTheBoundIsRefusedAtItsBytesWhateverThePieces)
{
    constexpr std::size_t bound = 64;
    // A fixed seed gives the same bodies on every run, so a failure can be repeated.
    std::mt19937 random(118);
    for (int round = 0; round < 200; ++round) {
        std::string body = "[";
        std::vector<std::string> rows;
        std::optional<std::size_t> firstOver;
        const int count = int(random() % 6) + 1;
        for (int i = 0; i < count; ++i) {
            const bool over = random() % 4 == 0;
            // With a bound of 64 the long texts have 128 to 191 bytes and the short ones 0 to 21.
            // The wrapping adds 8, so rows are at least 136 or at most 29 bytes and none comes
            // near the bound. Six short rows can still make a body well over 64 bytes, which must
            // be accepted: the bound is for one value, not for the whole reply.
            const std::size_t length = over ? bound * 2 + random() % bound : random() % (bound / 2 - 10);
            const std::string row = "{\"t\":\"" + std::string(length, char('a' + i)) + "\"}";
            if (over && !firstOver)
                firstOver = rows.size();
            rows.push_back(row);
            body += (i > 0 ? "," : "") + row;
        }
        body += "]";
        // If the third row is the first one over, firstOver is 2 and two rows must have been
        // handed on. If none is over, all of them must.
        const std::size_t handedBefore = firstOver.value_or(rows.size());
        std::vector<std::vector<std::size_t>> splits{{body.size()}, std::vector<std::size_t>(body.size(), 1)};
        std::vector<std::size_t> pieces;
        for (std::size_t left = body.size(); left > 0;) {
            // Pieces of 1 to 192 bytes: some end inside a row, others hold several rows. Adding 1
            // keeps a piece from being empty, so the loop always comes to its end.
            const std::size_t piece = std::min<std::size_t>(left, random() % (3 * bound) + 1);
            pieces.push_back(piece);
            left -= piece;
        }
        splits.push_back(pieces);
        for (const auto &split : splits) {
            SCOPED_TRACE(body + " in " + std::to_string(split.size()) + " pieces");
            // An empty path makes the elements of the outermost array the rows.
            JSONReplyStream reader("DuckDB", {}, std::nullopt, false, bound);
            std::vector<std::string> handed;
            reader.setRowHandler([&](std::string_view row) {
                handed.emplace_back(row);
                return true;
            });
            std::size_t at = 0;
            for (const std::size_t piece : split) {
                // Once feed has returned false no more is given; finish then tells why.
                if (!reader.feed(std::string_view(body).substr(at, piece)))
                    break;
                at += piece;
            }
            auto read = reader.finish();
            EXPECT_EQ(read.hasValue(), !firstOver);
            if (!read) {
                EXPECT_EQ(errorMessage(read.error()),
                          "Risposta inattesa dal server: DuckDB ha inviato una risposta più grande di 64 byte.");
            }
            EXPECT_EQ(handed, std::vector<std::string>(rows.begin(), rows.begin() + std::ptrdiff_t(handedBefore)));
        }
    }
}

TEST(JSONReplyStream, TheWatcherAndTheRowsSeeTheSameEventsForEverySplit)
{
    const std::string body = "{\"baton\": \"b\\\"1\", \"results\": [{\"type\": \"ok\", \"response\": {\"result\": "
                             "{\"cols\": [{\"name\": \"n\"}], \"rows\": [[1], [\"x]\"]], \"n\": {\"a\": [2]}}}}, "
                             "{\"type\": \"close\"}], \"n\": 12}";
    // Containers on the path to the rows are opened and closed with their level, from 0 for the
    // outer object to 5 for the rows array. Anything off the path comes whole as one member, such
    // as n={"a": [2]} at level 4. The row ["x]"] checks that a bracket inside a string does not
    // end the row.
    const std::string expected = "open 0;member 0 baton=\"b\\\"1\";open 1;open 2;member 2 type=\"ok\";open 3;open 4;"
                                 "member 4 cols=[{\"name\": \"n\"}];open 5;row [1];row [\"x]\"];close 5;"
                                 "member 4 n={\"a\": [2]};close 4;close 3;close 2;open 2;member 2 type=\"close\";"
                                 "close 2;close 1;member 0 n=12;close 0;";
    for (std::size_t split = 0; split <= body.size(); ++split) {
        SCOPED_TRACE(split);
        JSONReplyStream reader("libSQL", {"results", "", "response", "result", "rows"}, std::nullopt, false);
        EventLog log;
        reader.setWatcher(&log);
        reader.setRowHandler([&](std::string_view row) {
            log.text += "row " + std::string(row) + ";";
            return true;
        });
        reader.feed(std::string_view(body).substr(0, split));
        reader.feed(std::string_view(body).substr(split));
        auto read = reader.finish();
        ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
        EXPECT_EQ(log.text, expected);
    }
}

TEST(JSONReplyStream, TheEntriesOnTheWayToTheRowsAreCountedOnceWhateverThePieces)
{
    // Entries that are objects (walked) and strings (read whole, some of them across pieces).
    for (const std::size_t entries : {JSONReplyStream::mostEntries, JSONReplyStream::mostEntries + 1}) {
        std::string body = R"({"result": [)";
        for (std::size_t i = 0; i < entries; ++i)
            body += i % 2 ? R"({"results": {"columns": ["n"], "rows": []}},)" : R"("an entry's long text",)";
        // Each entry was added with a comma after it, so the last comma becomes the bracket that
        // closes the array.
        body.back() = ']';
        body += "}";
        SCOPED_TRACE(entries);
        JSONReplyStream reader("Cloudflare D1", {"result", "", "results", "rows"}, std::nullopt, false);
        // Seven bytes at a time cut every entry into several pieces, so an entry counted again at
        // each piece would pass the bound far too early. Feeding goes on after a refusal without a
        // look at what feed returns, and finish must still give the error.
        for (std::size_t at = 0; at < body.size(); at += 7)
            reader.feed(std::string_view(body).substr(at, 7));
        auto read = reader.finish();
        if (entries == JSONReplyStream::mostEntries) {
            ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
            EXPECT_EQ(read->at("result").size(), entries);
        } else {
            // The one entry too many has an even index, 10000, and is therefore a string: entries
            // that are read whole count just as the walked ones do.
            ASSERT_FALSE(read.hasValue());
            EXPECT_EQ(errorMessage(read.error()),
                      "Risposta inattesa dal server: la risposta di Cloudflare D1 porta più di 10000 risultati di "
                      "istruzioni.");
        }
    }
}

TEST(JSONReplyStream, AStopAtTheCapClosesTheDocumentWhereTheReadEnded)
{
    // The body breaks off after its fourth row, with two arrays and two objects still open, as it
    // does when a read is given up in the middle.
    const std::string body = R"({"result": [{"results": {"columns": ["n"], "rows": [[0], [1], [2], [3])";
    // With true the reader ends at the cap instead of reading on. The third row shows that the cap
    // of 2 was passed, feed returns false, [3] is left out, and finish closes what was open, so
    // the cut text still gives a whole document and no error for an unfinished reply.
    JSONReplyStream reader("Cloudflare D1", {"result", "", "results", "rows"}, 2, true);
    EXPECT_FALSE(reader.feed(body));
    EXPECT_TRUE(reader.endedAtCap());
    auto read = reader.finish();
    ASSERT_TRUE(read.hasValue()) << errorMessage(read.error());
    EXPECT_EQ(*read, Json::parse(R"({"result": [{"results": {"columns": ["n"], "rows": [[0], [1], [2]]}}]})"));
}

} // namespace
} // namespace pelmar
