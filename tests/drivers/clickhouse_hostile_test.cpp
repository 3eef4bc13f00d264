// ClickHouseExecutor where a reply goes wrong: on the real test server a statement that fails
// after its first rows and a result far past the row cap; against tests/peers/
// clickhouse_hostile_peer.py an endless reply, a cell nested without end, rows of the wrong
// width, a redirect, a body that is not JSON or is cut, an error that echoes the password, and a
// server that never answers the statement that Stop must end. Each case checks the Italian
// error, a bounded time and the memory the test process itself took.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/http/https_get.h"
#include "drivers/clickhouse/clickhouse_executor.h"
#include "drivers/clickhouse/compact_stream.h"
#include "drivers/connector/database_connector.h"
#include "drivers/remote/remote_sql_session.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/drivers/measured_statement.h"
#include "tests/support/test_env.h"
#include "tests/support/wait_until.h"

namespace pelmar {
namespace {

using Clock = std::chrono::steady_clock;

using test::expectEndedAtACapOf1000;
using test::memoryBoundMiB;
using test::timeBound;

// Connects over plain TCP with an empty database name. A failed open is noted with EXPECT, which
// doesn't end the test, and gives back null, so a caller that goes on must check the pointer
// first.
std::shared_ptr<ClickHouseExecutor> executorAt(const std::string &host, int port, std::string user,
                                               std::optional<std::string> password)
{
    auto opened = ClickHouseExecutor::open(ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp(host, port),
                                                             std::move(user), std::move(password), "",
                                                             TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_TRUE(opened.hasValue());
    return opened ? *opened : nullptr;
}

// Address and login come from the environment, so these tests need a live server. Each call opens
// an executor of its own.
std::shared_ptr<ClickHouseExecutor> realServer()
{
    return executorAt(test::env("CH_HOST"), test::envPort("CH_HTTP_PORT"), test::env("CH_USER"), test::env("PASSWORD"));
}

using test::Measured;

// Runs one statement inside the measuring helper, so the result, the time taken and the memory
// growth all belong to the same run.
Measured measured(ClickHouseExecutor &executor, const std::string &sql, std::optional<std::size_t> cap)
{
    return test::measuredStatement([&] { return executor.execute(sql, cap); });
}

TEST(ClickHouseRealServer, AFailureAfterTheFirstBlocksIsTheServersError)
{
    auto executor = realServer();
    ASSERT_TRUE(executor);
    // The numbers count from 0, so throwIf fires on row 300,001, well inside the LIMIT of 400,000.
    // Blocks of 1,000 rows put 300 whole blocks before the failing one, so the error comes after
    // good rows rather than in place of them.
    const std::string failing = "SELECT number, throwIf(number = 300000) FROM system.numbers LIMIT 400000 "
                                "SETTINGS max_block_size = 1000";
    // Without a cap, and with one of 350,000 that lies past the failing row, the reader meets the
    // error before it may stop, so both runs have to fail. Rows already read must not turn into a
    // result.
    for (const std::optional<std::size_t> cap : {std::optional<std::size_t>(), std::optional<std::size_t>(350000)}) {
        const Measured run = measured(*executor, failing, cap);
        ASSERT_FALSE(run.result.hasValue()) << "300,000 rows and then the server's error are no success";
        const DatabaseError *error = run.result.error().databaseError();
        ASSERT_NE(error, nullptr) << errorMessage(run.result.error());
        EXPECT_EQ(error->code, "395");
        EXPECT_TRUE(error->message.starts_with("Code: 395")) << error->message;
        EXPECT_NE(error->message.find("throwIf"), std::string::npos) << error->message;
        EXPECT_LT(run.took, timeBound);
    }
    // The failure lies past the cap: the rows before it are the result, marked truncated.
    const Measured capped = measured(*executor, failing, 1000);
    ASSERT_TRUE(capped.result.hasValue()) << errorMessage(capped.result.error());
    EXPECT_EQ(capped.result->rows.size(), 1000u);
    EXPECT_TRUE(capped.result->isTruncated);
}

TEST(ClickHouseRealServer, TheCapEndsALargeResult)
{
    auto executor = realServer();
    ASSERT_TRUE(executor);
    // system.numbers has no end, so a reader that waited for the whole reply would not return. The
    // text column gives each row some weight, so rows kept past the cap would show in the memory
    // measured.
    expectEndedAtACapOf1000(measured(
        *executor,
        "SELECT number, concat(toString(number), ' and a text of some length to weigh in memory') FROM system.numbers",
        1000));
}

class ClickHouseHostilePeer : public ::testing::Test {
protected:
    // Built with the fixture, so each test gets a fresh peer whose port is known before the body
    // runs. The tests assert running() first, as a peer that failed to start would otherwise look
    // like a wrong error text.
    test::CloudPeer peer{"clickhouse_hostile_peer.py", {}};

    // The default password is enough where the login plays no part; the test of the echoed
    // password passes its own.
    std::shared_ptr<ClickHouseExecutor> executor(std::optional<std::string> password = std::string("k"))
    {
        return executorAt("127.0.0.1", peer.port(), "u", std::move(password));
    }
};

TEST_F(ClickHouseHostilePeer, EachBrokenReplyIsAnItalianErrorInBoundedTimeAndMemory)
{
    ASSERT_TRUE(peer.running());
    // One executor serves all the cases, so each reply after the first also shows that the broken
    // one before it left the executor usable.
    auto ch = executor();
    struct Case {
        const char *word;
        std::optional<std::size_t> cap;
        const char *error; // absent: success
    };
    // The texts are compared whole, so a change of wording in the driver has to be repeated here.
    // cut and tsvcut must give the same text, and so must wide and tsvwide. tsverror differs in
    // kind: it's the server's own error, so it's expected without the prefix for an unexpected
    // reply. The two cases with a cap of 10 check that a cap doesn't hide the failure.
    const Case cases[] = {
        {"deep", std::nullopt,
         "Risposta inattesa dal server: ClickHouse ha inviato un valore annidato oltre 128 livelli."},
        {"wide", std::nullopt,
         "Risposta inattesa dal server: ClickHouse ha inviato una riga di 3 valori per 2 colonne."},
        {"narrow", 10, "Risposta inattesa dal server: ClickHouse ha inviato una riga di 1 valori per 2 colonne."},
        {"redirect", std::nullopt,
         "Risposta inattesa dal server: ClickHouse ha risposto con un rinvio (HTTP 302) invece che con il risultato: "
         "controlla indirizzo, porta e TLS della connessione."},
        {"garbage", std::nullopt,
         "Risposta inattesa dal server: la risposta di ClickHouse non è nel formato TabSeparatedWithNamesAndTypes "
         "atteso."},
        {"cut", std::nullopt,
         "Risposta inattesa dal server: la risposta di ClickHouse si è interrotta prima della fine del risultato."},
        {"tsvcut", std::nullopt,
         "Risposta inattesa dal server: la risposta di ClickHouse si è interrotta prima della fine del risultato."},
        {"tsvwide", std::nullopt,
         "Risposta inattesa dal server: ClickHouse ha inviato una riga di 3 valori per 2 colonne."},
        {"tsverror", 10, "Code: 241, e.displayText() = Memory limit (for query) exceeded, e.what() = DB::Exception"},
        {"bighead", std::nullopt,
         "Risposta inattesa dal server: Il server ha risposto con intestazioni HTTP troppo grandi: la risposta non è "
         "stata letta."},
        {"manyheads", std::nullopt,
         "Risposta inattesa dal server: Il server ha risposto con intestazioni HTTP troppo grandi: la risposta non è "
         "stata letta."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.word);
        const Measured run = measured(*ch, std::string("SELECT 1 /* peer: ") + c.word + " */", c.cap);
        ASSERT_FALSE(run.result.hasValue());
        EXPECT_EQ(errorMessage(run.result.error()), c.error);
        EXPECT_LT(run.took, timeBound);
        EXPECT_LT(run.grewMiB, memoryBoundMiB);
    }
}

// Results of many columns, up to a million, in both formats a reply may come in: up to the bound
// they read whole; past it the reply is refused saying how many came, in bounded time and memory.
TEST_F(ClickHouseHostilePeer, AResultOfTooManyColumnsIsRefusedSayingHowManyCame)
{
    ASSERT_TRUE(peer.running());
    auto ch = executor();
    // The first two widths sit on either side of the bound, so an off-by-one shows. The other two
    // check that time and memory don't run away with the width.
    for (const char *format : {"tsvcolumns_", "jsoncolumns_"})
        for (const std::size_t width :
             {resultColumnLimit, resultColumnLimit + 1, std::size_t(10000), std::size_t(1000000)}) {
            SCOPED_TRACE(std::string(format) + std::to_string(width));
            const Measured run =
                measured(*ch, "SELECT 1 /* peer: " + std::string(format) + std::to_string(width) + " */", std::nullopt);
            EXPECT_LT(run.took, timeBound);
            // JSONCompact's meta is held whole before its columns are counted: for a million
            // columns that is about 40 MB of the body.
            const double bound = std::string_view(format) == "jsoncolumns_" ? 2 * memoryBoundMiB : memoryBoundMiB;
            EXPECT_LT(run.grewMiB, bound);
            if (width <= resultColumnLimit) {
                ASSERT_TRUE(run.result.hasValue()) << errorMessage(run.result.error());
                ASSERT_EQ(run.result->columns.size(), width);
                ASSERT_EQ(run.result->rows.size(), 1u);
                // The last cell is expected to hold the number of columns: for a width of 10 it
                // would be cell 9 with the value 10. A column lost or shifted on the way would
                // show here.
                EXPECT_EQ(run.result->rows[0][width - 1], DBValue::number(std::to_string(width)));
                continue;
            }
            ASSERT_FALSE(run.result.hasValue());
            // The count is the full one, 1000000 and not the first number past the bound, so the
            // reader has to go on counting after it knows it will refuse. The 4096 is written out
            // while the widths follow resultColumnLimit, so a new limit means changing this text
            // too.
            EXPECT_EQ(errorMessage(run.result.error()),
                      "Risposta inattesa dal server: Il server ha inviato un risultato di " + std::to_string(width) +
                          " colonne: se ne leggono al massimo 4096.");
        }
}

// The catalogue of a peer whose every system-table read goes wrong: rows without end, a row
// whose text never ends, a cell nested without end and no answer at all. Each read fails saying
// why, in bounded time and memory, and the session goes on answering.
TEST(ClickHouseHostileCatalogue, EveryCatalogueReadIsBoundedInRowsBytesAndTime)
{
    // The numbers in these texts are the limits in force: rows, bytes, depth and time. The 2 s in
    // the last one comes from the timeout set on the session below, so the two must change
    // together.
    const struct {
        const char *word;
        const char *error;
    } cases[] = {
        {"endless", "Il server ha risposto alla lettura del catalogo con più di 200000 righe: la lettura è stata "
                    "interrotta."},
        {"huge", "Il server ha risposto alla lettura del catalogo con più di 64 MiB: la lettura è stata interrotta."},
        {"deep", "Risposta inattesa dal server: ClickHouse ha inviato un valore annidato oltre 128 livelli."},
        {"hang", "Il server non ha completato la lettura del catalogo entro 2 s: la lettura è stata interrotta. "
                 "Riprova più tardi."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.word);
        // The fault is a start argument of the peer, not a word in a statement, because the
        // session writes the catalogue statements itself. Hence a new peer for each case.
        test::CloudPeer peer{"clickhouse_hostile_peer.py", {std::string("--catalogue=") + c.word}};
        ASSERT_TRUE(peer.running());
        auto opened = DatabaseConnector::open(
            ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", peer.port()), "u",
                              std::string("k"), "app", TLSMode::disabled, std::nullopt, {}, false));
        ASSERT_TRUE(opened) << errorMessage(opened.error());
        // The catalogue reads and their timeout are called on RemoteSQLSession; a session of
        // another type gives null here and ends the test.
        auto session = std::dynamic_pointer_cast<RemoteSQLSession>(*opened);
        ASSERT_TRUE(session);
        // Must come before the reads. It keeps the hang case short: its three reads each wait out
        // the 2 s, about 6 s together.
        session->setCatalogueTimeout(std::chrono::seconds(2));
        // The three reads return different types, so each is wrapped to give its error text, or
        // nothing on success, and one loop can check them all.
        for (const auto &read : std::vector<std::function<std::optional<std::string>()>>{
                 [&] {
                     auto r = session->databases();
                     return r ? std::nullopt : std::optional(errorMessage(r.error()));
                 },
                 [&] {
                     auto r = session->objects(std::string("app"));
                     return r ? std::nullopt : std::optional(errorMessage(r.error()));
                 },
                 [&] {
                     auto r = session->structure(DBObjectRef{std::string("app"), "t", DBObjectKind::table});
                     return r ? std::nullopt : std::optional(errorMessage(r.error()));
                 }}) {
            std::optional<std::string> failure;
            // The measuring helper expects a statement's result, so the read's outcome leaves
            // through `failure` and an empty result is returned in its place.
            const Measured run = test::measuredStatement([&] {
                failure = read();
                return SessionResult<QueryResult>(QueryResult{});
            });
            ASSERT_TRUE(failure) << "a hostile catalogue answer is no list";
            EXPECT_EQ(*failure, c.error);
            EXPECT_LT(run.took, timeBound);
            // The shift turns bytes into MiB. With the cap of 64 MiB this allows 128 MiB on top of
            // the usual bound, so a read may hold up to twice its cap but can't grow with what the
            // peer sends.
            EXPECT_LT(run.grewMiB, 2.0 * double(RemoteSQLSession::catalogueByteCap >> 20) + memoryBoundMiB);
        }
        // Sent on the same session after three failed reads: a connection left in the middle of a
        // reply would fail here.
        auto after = session->execute("SELECT 1", std::nullopt);
        EXPECT_TRUE(after) << errorMessage(after.error());
    }
}

// The user's Stop ends a catalogue read the server never answers at once, long before its time
// bound, saying so; the user's statements go on.
TEST(ClickHouseHostileCatalogue, StopEndsACatalogueReadTheServerNeverAnswers)
{
    test::CloudPeer peer{"clickhouse_hostile_peer.py", {"--catalogue=hang"}};
    ASSERT_TRUE(peer.running());
    auto opened = DatabaseConnector::open(
        ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", peer.port()), "u",
                          std::string("k"), "app", TLSMode::disabled, std::nullopt, {}, false));
    ASSERT_TRUE(opened) << errorMessage(opened.error());
    auto session = std::dynamic_pointer_cast<RemoteSQLSession>(*opened);
    ASSERT_TRUE(session);
    // The future is declared after the session, so it's destroyed first, and its destructor waits
    // for the thread. An early return from an assertion therefore can't leave the read using a
    // session that is gone.
    auto objects = std::async(std::launch::async, [&] { return session->objects(std::string("app")); });
    // Running into the timeout is the outcome wanted: the read is still waiting, so the stop below
    // meets a read in progress and not one that has already failed.
    EXPECT_EQ(objects.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    const auto asked = std::chrono::steady_clock::now();
    session->stopCatalogueReads();
    ASSERT_EQ(objects.wait_for(timeBound), std::future_status::ready);
    // No shorter timeout was set in this test, so the default holds. Ending in under half of it
    // shows that the stop ended the read and not the time bound.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, RemoteSQLSession::catalogueTimeout / 2);
    auto stopped = objects.get();
    ASSERT_FALSE(stopped);
    // A text of its own, unlike the one for a read that ran out of time, so the user can tell the
    // two apart.
    EXPECT_EQ(errorMessage(stopped.error()), "Lettura del catalogo interrotta.");
    auto after = session->execute("SELECT 1", std::nullopt);
    EXPECT_TRUE(after) << errorMessage(after.error());
}

// The same cap is checked on two endless replies, one of them tab-separated, since stopping early
// has to work in either reader.
TEST_F(ClickHouseHostilePeer, AnEndlessReplyEndsAtTheCap)
{
    ASSERT_TRUE(peer.running());
    auto ch = executor();
    expectEndedAtACapOf1000(measured(*ch, "SELECT 1 /* peer: endless */", 1000));
    expectEndedAtACapOf1000(measured(*ch, "SELECT 1 /* peer: tsvendless */", 1000));
}

// Counts the rows it is handed, from the reading thread, while the test's thread watches.
class CountingSink : public RowSink {
public:
    // An empty return value means success, so the read goes on to the rows.
    Result<void, Error> columns(const std::vector<ResultColumn> &) override { return {}; }
    Result<void, Error> rows(const ResultRows &block) override
    {
        // Leaves the first cell of the block's final row in `last`; an empty block changes
        // nothing.
        for (const ResultRow row : block)
            last = row[0];
        count += block.size();
        return {};
    }

    // Atomic because the test's thread polls it while the read adds to it from another thread.
    std::atomic<std::size_t> count = 0;
    // Not atomic, so it may be read only once the streaming call has returned, as the test below
    // does.
    DBValue last;
};

// A grid's fill reads under a cap and the stop: its rows reach the sink as they arrive, while
// the server still sends (or stalls), and the cap still ends an endless reply.
TEST_F(ClickHouseHostilePeer, ACappedStreamedReadHandsOnItsRowsAsTheyArrive)
{
    ASSERT_TRUE(peer.running());
    auto ch = executor();
    for (const bool readOnly : {false, true}) {
        SCOPED_TRACE(readOnly ? "read-only" : "plain");
        // The sink and the stop are declared before the future, so they outlive it: its destructor
        // waits for the read, which uses both by reference.
        CountingSink sink;
        StatementStop stop;
        auto read = std::async(std::launch::async, [&] {
            // The cap of 100,000 is far above the 500 rows the peer sends before it stalls, so the
            // cap can't be what ends this read.
            return ch->executeStreamingStoppable("SELECT 1 /* peer: tsvstall */", sink, 100000, stop, readOnly);
        });
        EXPECT_TRUE(test::waitUntil([&] { return sink.count.load() == 500; }, timeBound))
            << "rows handed on before the reply ended: " << sink.count.load();
        // Still running with 500 rows in the sink: they were handed on as they came and not
        // collected until the end.
        EXPECT_NE(read.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
        stop.request();
        ASSERT_EQ(read.wait_for(timeBound), std::future_status::ready);
        // A stopped read is an error even though rows have already reached the sink, so whoever
        // fills from it must expect both.
        EXPECT_FALSE(read.get().hasValue());

        CountingSink endless;
        StatementStop unused;
        // The call needs a stop, but this one is never requested, so the cap alone ends the reply.
        auto capped = ch->executeStreamingStoppable("SELECT 1 /* peer: tsvendless */", endless, 1000, unused, readOnly);
        ASSERT_TRUE(capped.hasValue()) << errorMessage(capped.error());
        EXPECT_TRUE(capped->isTruncated);
        EXPECT_EQ(endless.count.load(), 1000u);
        // The rows count from 0, so 1,000 of them end at 999: the sink got the first thousand and
        // nothing past the cap.
        EXPECT_EQ(endless.last, DBValue::number("999"));
    }
}

TEST_F(ClickHouseHostilePeer, AnEchoedPasswordIsScrubbedWhateverItsLength)
{
    ASSERT_TRUE(peer.running());
    // The one-letter password is the hard case: the check below then allows no "k" anywhere in the
    // text, not just where the password was echoed.
    for (const std::string password : {"k", "pw", "a-long-password"}) {
        auto result = executor(password)->execute("SELECT 1 /* peer: echo */", std::nullopt);
        ASSERT_FALSE(result.hasValue());
        const std::string text = errorMessage(result.error());
        EXPECT_EQ(text.find(password), std::string::npos) << text;
        // The asterisks show that the echo arrived and was replaced; without this check a message
        // that had lost the server's text would pass too.
        EXPECT_NE(text.find("***"), std::string::npos) << text;
    }
}

TEST_F(ClickHouseHostilePeer, StopAndCancelEndAStatementTheServerNeverAnswers)
{
    ASSERT_TRUE(peer.running());
    auto ch = executor();
    // Through cancel(): asked again until the statement is in flight, as a user's repeated click.
    auto cancelled =
        std::async(std::launch::async, [&] { return ch->execute("SELECT 1 /* peer: hang */", std::nullopt); });
    const auto start = Clock::now();
    // A cancel() made before the statement is in flight has nothing to end and is lost, so one
    // call could leave the test waiting. Each round cancels, then gives the statement 20 ms to
    // finish.
    EXPECT_TRUE(test::waitUntil(
        [&] {
            ch->cancel();
            return cancelled.wait_for(std::chrono::milliseconds(20)) == std::future_status::ready;
        },
        timeBound));
    auto result = cancelled.get();
    ASSERT_FALSE(result.hasValue());
    EXPECT_EQ(errorMessage(result.error()), "Istruzione annullata.");
    EXPECT_LT(Clock::now() - start, timeBound);

    // Through the statement's stop, asked while the request waits.
    StatementStop stop;
    auto stopped =
        std::async(std::launch::async, [&] { return ch->executeStoppable("SELECT 2 /* peer: hang */", 100, stop); });
    // The wait gives the request time to reach the peer. Had the statement ended by now, the stop
    // would have nothing to prove.
    ASSERT_NE(stopped.wait_for(std::chrono::milliseconds(300)), std::future_status::ready);
    const auto asked = Clock::now();
    stop.request();
    ASSERT_EQ(stopped.wait_for(timeBound), std::future_status::ready);
    EXPECT_LT(Clock::now() - asked, timeBound);
    auto ended = stopped.get();
    ASSERT_FALSE(ended.hasValue());
    const std::string text = errorMessage(ended.error());
    // Either text will do: that of a cancelled statement or that of a stopped one. Any other, such
    // as a network error, would mislead the user about why it ended.
    EXPECT_TRUE(text == "Istruzione annullata." || text == errorMessage(SessionError(statementStoppedError()))) << text;
}

TEST(ClickHouseReply, EverySplitOfTheBodyReadsTheSame)
{
    // Holds the spots where a cut hurts most: an escape, a surrogate pair, a number with sign and
    // exponent, a null, an empty array, and a line break between meta and data.
    const std::string body = "{\"meta\":[{\"name\":\"d\",\"type\":\"Nullable(Date)\"},{\"name\":\"a\",\"type\":"
                             "\"Array(String)\"},{\"name\":\"t\",\"type\":\"String\"},{\"name\":\"x\",\"type\":"
                             "\"Float64\"}],\n\"data\":[[\"2024-01-02\",[\"x\",\"\\u00e9\"],\"tab\\there "
                             "\\ud83d\\ude00\",-1.5e3],\n[null,[],\"\",\"inf\"]],\"rows\":2}\n";
    // Runs from 0 up to and including the size, so the first and last rounds feed one empty piece
    // and the whole body in the other.
    for (std::size_t split = 0; split <= body.size(); ++split) {
        SCOPED_TRACE(split);
        // A new reader for each split, since one that has finished carries the state of the body
        // it read.
        CompactStream reader("q", std::nullopt);
        ASSERT_TRUE(reader.feed(std::string_view(body).substr(0, split)));
        reader.feed(std::string_view(body).substr(split));
        auto result = reader.finish();
        ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
        ASSERT_EQ(result->rows.size(), 2u);
        EXPECT_EQ(result->rows[0][0], DBValue::temporal("2024-01-02"));
        EXPECT_EQ(result->rows[0][1], DBValue::json("[\"x\",\"\xC3\xA9\"]"));
        // The two escapes d83d and de00 are halves of one character, U+1F600, and must join into
        // its four UTF-8 bytes even when the split falls between them.
        EXPECT_EQ(result->rows[0][2], DBValue::text("tab\there \xF0\x9F\x98\x80"));
        // The digits stay as sent: -1.5e3 doesn't become -1500.
        EXPECT_EQ(result->rows[0][3], DBValue::number("-1.5e3"));
        EXPECT_TRUE(result->rows[1][0].isNull());
        EXPECT_EQ(result->rows[1][1], DBValue::json("[]"));
        // JSON has no infinity, so it arrives as the string "inf". The column's type, Float64,
        // makes it a number here, where the same cell in a String column would be text.
        EXPECT_EQ(result->rows[1][3], DBValue::number("Infinity"));
        EXPECT_TRUE(result->columns[3].isNumeric);
    }
}

} // namespace
} // namespace pelmar
