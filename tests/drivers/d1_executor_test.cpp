// D1Executor against the D1 raw query peer, which runs the texts on a real SQLite database:
// creation checks, the last statement's result, the row cap, counts, numeric inference, error
// envelopes and statuses, and atomic texts.
#include <gtest/gtest.h>

#include "core/session/bounded_rows.h"
#include "core/session/statement_stop.h"
#include "drivers/connector/database_connector.h"
#include "drivers/d1/d1_executor.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/support/collecting_sink.h"

namespace pelmar {
namespace {

constexpr const char *account = "0123abcd";
constexpr const char *token = "d1-test-token-55c1";

class D1PeerTest : public ::testing::Test {
protected:
    D1PeerTest() : peer("d1_peer.py", {"@/d1.db", account, token}) {}

    std::shared_ptr<D1Executor> executor(const std::string &database = "db-1", std::string withToken = token)
    {
        D1Executor::Service service{peer.origin(), {peer.caFile(), false}};
        auto made = D1Executor::create(account, database, withToken, service);
        EXPECT_TRUE(made.hasValue());
        return made ? *made : nullptr;
    }

    void run(D1Executor &on, const std::string &sql)
    {
        auto result = on.execute(sql, std::nullopt);
        ASSERT_TRUE(result.hasValue()) << sql << ": " << errorMessage(result.error());
    }

    test::CloudPeer peer;
};

TEST(D1Executor, CreationNeedsBothIdentifiersAndAToken)
{
    auto spaces = D1Executor::create(" \t ", "db", std::string("tok"));
    ASSERT_FALSE(spaces.hasValue());
    EXPECT_EQ(errorMessage(spaces.error()), "Non supportato: account e database di Cloudflare D1");
    auto noDatabase = D1Executor::create("acc", "", std::string("tok"));
    ASSERT_FALSE(noDatabase.hasValue());
    EXPECT_EQ(errorMessage(noDatabase.error()), "Non supportato: account e database di Cloudflare D1");
    auto noToken = D1Executor::create("acc", "db", std::string());
    ASSERT_FALSE(noToken.hasValue());
    EXPECT_EQ(errorMessage(noToken.error()), "Serve una password per questo database.");

    auto made = D1Executor::create(" acc ", "db/../other", std::string("tok"));
    ASSERT_TRUE(made.hasValue());
    EXPECT_EQ((*made)->endpoint(), "https://api.cloudflare.com/client/v4/accounts/acc/d1/database/db%2F..%2Fother/raw");
}

TEST(D1Executor, EntriesBecomeResultsWithInferredNumericColumns)
{
    const Json entry = Json::parse(R"({"results": {"columns": ["f", "n", "t", "j"],
        "rows": [[1.5, null, "a", {"b": 1, "a": [true, null]}], [null, null, 2, null], [2, null, 3, 4]]},
        "meta": {"changes": 0}})");
    const QueryResult result = D1Executor::makeResult(entry, "SELECT", std::nullopt);
    ASSERT_EQ(result.columns.size(), 4u);
    EXPECT_TRUE(result.columns[0].isNumeric);
    EXPECT_TRUE(result.columns[1].isNumeric); // only nulls
    EXPECT_FALSE(result.columns[2].isNumeric);
    EXPECT_FALSE(result.columns[3].isNumeric);
    EXPECT_EQ(result.rows[0][0], DBValue::number("1.5"));
    EXPECT_EQ(result.rows[0][3], DBValue::json(R"({"a":[true,null],"b":1})"));
    EXPECT_EQ(result.rows[1][2], DBValue::number("2"));
    EXPECT_FALSE(result.isTruncated);

    const QueryResult empty =
        D1Executor::makeResult(Json::parse(R"({"results": {"columns": ["a"], "rows": []}})"), "SELECT", std::nullopt);
    ASSERT_EQ(empty.columns.size(), 1u);
    EXPECT_FALSE(empty.columns[0].isNumeric);
    const QueryResult noMeta = D1Executor::makeResult(Json::parse(R"({"results": {}})"), "UPDATE", std::nullopt);
    EXPECT_FALSE(noMeta.affectedRows.has_value());
    EXPECT_EQ(noMeta.commandTag, "OK");
}

TEST_F(D1PeerTest, StatementsCapsAndCounts)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    run(*d1, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
    auto inserted =
        d1->execute("INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', NULL), ('c', 2)", std::nullopt);
    ASSERT_TRUE(inserted.hasValue()) << errorMessage(inserted.error());
    EXPECT_EQ(inserted->affectedRows, 3);
    auto updated = d1->execute("UPDATE items SET price = 3 WHERE name <> 'a'", std::nullopt);
    ASSERT_TRUE(updated.hasValue());
    EXPECT_TRUE(updated->columns.empty());
    EXPECT_EQ(updated->affectedRows, 2);
    EXPECT_EQ(updated->commandTag, "OK");

    // Two statements: only the second one's rows.
    auto two = d1->execute("SELECT count(*) AS c FROM items; SELECT name, price FROM items ORDER BY id", std::nullopt);
    ASSERT_TRUE(two.hasValue()) << errorMessage(two.error());
    ASSERT_EQ(two->columns.size(), 2u);
    EXPECT_EQ(two->columns[0].name, "name");
    EXPECT_FALSE(two->columns[0].isNumeric);
    EXPECT_TRUE(two->columns[1].isNumeric);
    ASSERT_EQ(two->rows.size(), 3u);
    EXPECT_EQ(two->rows[0][0], DBValue::text("a"));
    EXPECT_EQ(two->rows[0][1], DBValue::number("1.5"));

    const std::string many =
        "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 150) SELECT x FROM n";
    auto capped = d1->execute(many, 100);
    ASSERT_TRUE(capped.hasValue());
    EXPECT_EQ(capped->rows.size(), 100u);
    EXPECT_TRUE(capped->isTruncated);
    auto whole = d1->execute(many, std::nullopt);
    ASSERT_TRUE(whole.hasValue());
    EXPECT_EQ(whole->rows.size(), 150u);
    EXPECT_FALSE(whole->isTruncated);

    const Json sent = peer.requests().back();
    EXPECT_EQ(sent["rawPath"], std::string("/client/v4/accounts/") + account + "/d1/database/db-1/raw");
    EXPECT_EQ(Json::parse(sent["body"].get<std::string>()), (Json{{"sql", many}}));
    EXPECT_EQ(sent["headers"]["authorization"], std::string("Bearer ") + token);
}

// Keeps each row set's column names and how many rows each brought.
struct RowSetsSink final : RowSink {
    std::vector<std::vector<std::string>> sets;
    std::vector<std::size_t> counts;
    Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
    {
        sets.emplace_back();
        for (const auto &column : columns)
            sets.back().push_back(column.name + (column.isNumeric ? " (n)" : ""));
        counts.push_back(0);
        return {};
    }
    Result<void, Error> rows(const ResultRows &batch) override
    {
        counts.back() += batch.size();
        return {};
    }
};

TEST_F(D1PeerTest, AStreamedTextHandsEachEntryAsARowSetAndTheLastOneIsTheResult)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    run(*d1, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
    run(*d1, "INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', NULL), ('c', 2)");
    RowSetsSink sink;
    auto streamed = d1->executeStreaming(
        "SELECT count(*) AS c FROM items; SELECT name, price FROM items WHERE id < 0; "
        "SELECT name, price FROM items ORDER BY id",
        sink);
    ASSERT_TRUE(streamed.hasValue()) << errorMessage(streamed.error());
    const std::vector<std::vector<std::string>> sets{{"c (n)"}, {"name", "price"}, {"name", "price (n)"}};
    EXPECT_EQ(sink.sets, sets);
    EXPECT_EQ(sink.counts, (std::vector<std::size_t>{1, 0, 3}));
    EXPECT_TRUE(streamed->rows.empty());
    ASSERT_EQ(streamed->columns.size(), 2u);
    EXPECT_TRUE(streamed->columns[1].isNumeric);

    // A write after them is the result: its count, with no columns.
    RowSetsSink written;
    auto write = d1->executeStreaming("SELECT 1 AS one; UPDATE items SET price = 3 WHERE name <> 'a'", written);
    ASSERT_TRUE(write.hasValue()) << errorMessage(write.error());
    EXPECT_TRUE(write->columns.empty());
    EXPECT_EQ(write->affectedRows, 2);
}

// A page read of a text with several row sets holds the set execute() answers, its rows under its
// own columns, never the rows of every set under the first one's names.
TEST_F(D1PeerTest, ABoundedReadOfSeveralRowSetsHoldsTheSetExecuteAnswers)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    run(*d1, "CREATE TABLE items (id INTEGER PRIMARY KEY, name TEXT, price REAL)");
    run(*d1, "INSERT INTO items (name, price) VALUES ('a', 1.5), ('b', NULL), ('c', 2)");
    const char *texts[] = {
        "SELECT count(*) AS c FROM items; SELECT name, price FROM items ORDER BY id",
        "SELECT name, price FROM items ORDER BY id; SELECT id FROM items WHERE id < 0",
        "SELECT id FROM items ORDER BY id; SELECT 'x' AS one, 2 AS two, 3 AS three",
    };
    const auto names = [](const QueryResult &result) {
        std::vector<std::string> out;
        for (const auto &column : result.columns)
            out.push_back(column.name);
        return out;
    };
    for (const char *sql : texts) {
        SCOPED_TRACE(sql);
        auto whole = d1->execute(sql, 10);
        ASSERT_TRUE(whole.hasValue()) << errorMessage(whole.error());
        BoundedRows sink(10, std::size_t(1) << 20);
        StatementStop stop;
        auto page = sink.kept(d1->executeStreamingStoppable(sql, sink, 10, stop, false), sql);
        ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
        EXPECT_EQ(names(*page), names(*whole));
        ASSERT_EQ(page->rows.size(), whole->rows.size());
        for (std::size_t r = 0; r < page->rows.size(); ++r) {
            ASSERT_EQ(page->rows[r].size(), page->columns.size());
            for (std::size_t c = 0; c < page->rows[r].size(); ++c)
                EXPECT_EQ(page->rows[r][c], whole->rows[r][c]);
        }
    }
}

// A bounded read of a text whose row set passes a bound ends in that set: its rows before the
// bound under its own columns, marked truncated, whichever set it is, and nothing of a later set
// (as execute() with the same cap answers the set that passed it). Uncut, it is the last set.
TEST_F(D1PeerTest, ABoundedReadOfSeveralRowSetsEndsInTheSetABoundCuts)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    const std::string numbers = "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 150) ";
    struct Case {
        const char *name;
        std::string sql;
        std::size_t rows, bytes;
        std::vector<std::string> columns;
        std::size_t kept;
        bool truncated;
    };
    const Case cases[] = {
        {"nothing cut", "SELECT 'x' AS one; " + numbers + "SELECT x FROM n WHERE x <= 3", 10, 10'000, {"x"}, 3, false},
        {"the first set cut by its rows", numbers + "SELECT x FROM n; SELECT 'x' AS one, 2 AS two", 10, 10'000, {"x"},
         10, true},
        {"the last set cut by its rows", "SELECT 'x' AS one, 2 AS two; " + numbers + "SELECT x FROM n", 10, 10'000,
         {"x"}, 10, true},
        // Rows of 1,001 bytes and more: nine fit 10,000 bytes.
        {"the first set cut by its bytes",
         numbers + "SELECT x, printf('%.*c', 1000, 'y') AS pad FROM n; SELECT 'x' AS one", 100, 10'000, {"x", "pad"},
         9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        BoundedRows sink(c.rows, c.bytes);
        StatementStop stop;
        auto page = sink.kept(d1->executeStreamingStoppable(c.sql, sink, c.rows, stop, false), c.sql);
        ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
        std::vector<std::string> names;
        for (const auto &column : page->columns)
            names.push_back(column.name);
        EXPECT_EQ(names, c.columns);
        ASSERT_EQ(page->rows.size(), c.kept);
        EXPECT_EQ(page->isTruncated, c.truncated);
        for (std::size_t r = 0; r < page->rows.size(); ++r) {
            ASSERT_EQ(page->rows[r].size(), c.columns.size());
            EXPECT_EQ(page->rows[r][0], DBValue::number(std::to_string(r + 1)));
        }
    }
}

// A result wider than the bound is refused saying how many columns came, read whole or streamed;
// one at the bound reads whole.
TEST_F(D1PeerTest, AResultOfTooManyColumnsIsRefusedSayingHowManyCame)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    for (const std::size_t width : {resultColumnLimit, resultColumnLimit + 1, std::size_t(10000)}) {
        SCOPED_TRACE(width);
        const std::string sql = "SELECT 1 /* peer: columns_" + std::to_string(width) + " */";
        auto result = d1->execute(sql, std::nullopt);
        test::CollectingSink sink;
        auto streamed = d1->executeStreaming(sql, sink);
        if (width <= resultColumnLimit) {
            ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
            ASSERT_EQ(result->columns.size(), width);
            ASSERT_EQ(result->rows.size(), 1u);
            EXPECT_EQ(result->rows[0][width - 1], DBValue::number(std::to_string(width)));
            ASSERT_TRUE(streamed.hasValue()) << errorMessage(streamed.error());
            continue;
        }
        const std::string refused = "Risposta inattesa dal server: Il server ha inviato un risultato di " +
                                    std::to_string(width) + " colonne: se ne leggono al massimo 4096.";
        ASSERT_FALSE(result.hasValue());
        EXPECT_EQ(errorMessage(result.error()), refused);
        ASSERT_FALSE(streamed.hasValue());
        EXPECT_EQ(errorMessage(streamed.error()), refused);
    }
}

TEST_F(D1PeerTest, ErrorsAndRefusals)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    auto failed = d1->execute("SELECT * FROM nowhere", std::nullopt);
    ASSERT_FALSE(failed.hasValue());
    ASSERT_NE(failed.error().databaseError(), nullptr);
    EXPECT_EQ(failed.error().databaseError()->message, "no such table: nowhere: SQLITE_ERROR");

    auto refused = executor("db-1", "a-wrong-token-123")->execute("SELECT 1", 1);
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(errorMessage(refused.error()), "Autenticazione non riuscita: Authentication error\nInvalid access token");

    auto outage = executor("html500")->execute("SELECT 1", 1);
    ASSERT_FALSE(outage.hasValue());
    ASSERT_NE(outage.error().databaseError(), nullptr);
    EXPECT_EQ(outage.error().databaseError()->message, "HTTP 500");
}

TEST_F(D1PeerTest, AtomicTextsEndEveryStatementAndCheckEach)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    run(*d1, "CREATE TABLE ledger (v INTEGER)");
    peer.reset();
    const std::vector<std::string> statements{"INSERT INTO ledger VALUES (1)", "INSERT INTO ledger VALUES (2);",
                                              "DELETE FROM ledger WHERE v = 1"};
    std::vector<std::pair<std::string, std::int64_t>> seen;
    auto done = d1->executeAtomically(statements, [&](const std::string &statement, const QueryResult &result) {
        seen.emplace_back(statement, result.affectedRows.value_or(-1));
        return SessionResult<void>();
    });
    ASSERT_TRUE(done.hasValue()) << errorMessage(done.error());
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::int64_t>>{
                        {statements[0], 1}, {statements[1], 1}, {statements[2], 1}}));
    const Json sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(Json::parse(sent[0]["body"].get<std::string>())["sql"],
              "INSERT INTO ledger VALUES (1);\nINSERT INTO ledger VALUES (2);\nDELETE FROM ledger WHERE v = 1;");

    // A failing statement fails the whole text, and D1 applies none of it.
    auto failing = d1->executeAtomically({"INSERT INTO ledger VALUES (9)", "INSERT INTO nowhere VALUES (1)"}, {});
    ASSERT_FALSE(failing.hasValue());
    auto count = d1->execute("SELECT count(*) FROM ledger", std::nullopt);
    ASSERT_TRUE(count.hasValue());
    EXPECT_EQ(count->rows.front()[0], DBValue::number("1"));
    EXPECT_EQ(d1->transactionSupport(), TransactionSupport::none);
}

// D1 runs and keeps a whole text before it answers with an entry per statement, and a reply of
// more entries than the reader takes fails: a unit or a script past that bound is refused before
// it is sent, instead of being applied and then shown as failed. The statements are counted in
// the text sent, an item of a unit holding two among them and a semicolon inside a string none.
TEST_F(D1PeerTest, AUnitOrAScriptPastTheRepliesEntriesIsRefusedBeforeAnythingIsSent)
{
    ASSERT_TRUE(peer.running());
    auto d1 = executor();
    ASSERT_TRUE(d1);
    run(*d1, "CREATE TABLE tally (v)");
    enum class Road { atomic, script, streamed };
    const struct {
        Road road;
        std::size_t items;
        const char *item;
        bool sent;
    } cases[] = {
        {Road::atomic, 10'000, "INSERT INTO tally VALUES (1)", true},
        {Road::atomic, 10'001, "INSERT INTO tally VALUES (1)", false},
        {Road::atomic, 5'000, "INSERT INTO tally VALUES (1); INSERT INTO tally VALUES (2)", true},
        {Road::atomic, 5'001, "INSERT INTO tally VALUES (1); INSERT INTO tally VALUES (2)", false},
        {Road::script, 10'000, "INSERT INTO tally VALUES (';');\n", true},
        {Road::script, 10'001, "INSERT INTO tally VALUES (';');\n", false},
        {Road::script, 10'001, "INSERT INTO tally VALUES (1)\n;", false},
        {Road::streamed, 10'000, "INSERT INTO tally VALUES (1);", true},
        {Road::streamed, 10'001, "INSERT INTO tally VALUES (1);", false},
    };
    std::int64_t kept = 0;
    for (const auto &unit : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(unit.road) << " " << unit.items << " " << unit.item);
        const std::string_view item = unit.item;
        const std::size_t statements = unit.items * (item.find("; INSERT") == item.npos ? 1 : 2);
        std::size_t checked = 0;
        peer.reset();
        SessionResult<void> done;
        if (unit.road == Road::atomic) {
            done = d1->executeAtomically(std::vector<std::string>(unit.items, unit.item),
                                         [&](const std::string &, const QueryResult &) {
                                             ++checked;
                                             return SessionResult<void>();
                                         });
        } else {
            std::string script;
            for (std::size_t i = 0; i < unit.items; ++i)
                script += unit.item;
            RowSetsSink sink;
            auto result = unit.road == Road::script ? d1->execute(script, std::nullopt)
                                                    : d1->executeStreaming(script, sink);
            if (!result)
                done = unexpected(std::move(result).error());
            else
                checked = unit.items;
        }
        if (unit.sent) {
            ASSERT_TRUE(done.hasValue()) << errorMessage(done.error());
            EXPECT_EQ(checked, unit.items);
            EXPECT_EQ(peer.requests().size(), 1u);
            kept += static_cast<std::int64_t>(statements);
        } else {
            ASSERT_FALSE(done.hasValue());
            EXPECT_EQ(errorMessage(done.error()),
                      "Le istruzioni da eseguire insieme sono più di 10000, i risultati che questo programma legge al "
                      "massimo dalla risposta a una richiesta: nessuna è stata inviata.");
            EXPECT_EQ(checked, 0u);
            EXPECT_EQ(peer.requests().size(), 0u);
        }
        auto count = d1->execute("SELECT count(*) FROM tally", std::nullopt);
        ASSERT_TRUE(count.hasValue()) << errorMessage(count.error());
        EXPECT_EQ(count->rows.front()[0], DBValue::number(std::to_string(kept)));
    }
}

TEST(D1Executor, TheConnectorRefusesASocketAndAMissingToken)
{
    ConnectParameters parameters(DatabaseEngine::d1, WireEndpoint::unixSocket("/tmp/d1.sock"), "", std::string("t"),
                                 "db", TLSMode::required, std::nullopt, "", false);
    auto socket = DatabaseConnector::open(parameters);
    ASSERT_FALSE(socket.hasValue());
    EXPECT_EQ(errorMessage(socket.error()), "Non supportato: D1");
    parameters.endpoint = WireEndpoint::tcp("acc", 0);
    parameters.password.reset();
    auto noToken = DatabaseConnector::open(parameters);
    ASSERT_FALSE(noToken.hasValue());
    EXPECT_EQ(errorMessage(noToken.error()), "Serve una password per questo database.");
}

} // namespace
} // namespace pelmar
