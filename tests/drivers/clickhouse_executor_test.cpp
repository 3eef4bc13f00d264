// ClickHouseExecutor against the real ClickHouse of scripts/test-services: values of each type
// family, the row cap pushed to the server, error replies, database switching, one statement at a
// time for atomic groups, and cancel of a long query by KILL QUERY.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "core/base/hex.h"
#include "drivers/clickhouse/clickhouse_executor.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

ConnectParameters clickhouseParameters(std::optional<std::string> password, std::string database = {})
{
    return ConnectParameters(DatabaseEngine::clickhouse,
                             WireEndpoint::tcp(test::env("CH_HOST"), test::envPort("CH_HTTP_PORT")),
                             test::env("CH_USER"), std::move(password), std::move(database), TLSMode::disabled,
                             std::nullopt, {}, false);
}

std::shared_ptr<ClickHouseExecutor> openExecutor()
{
    auto executor = ClickHouseExecutor::open(clickhouseParameters(test::env("PASSWORD")));
    EXPECT_TRUE(executor.hasValue());
    return executor ? *executor : nullptr;
}

TEST(ClickHouseExecutor, ReadsEachTypeFamilyExactly)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    auto result = executor->execute(
        "SELECT toUInt64(18446744073709551615) AS u, toInt64(-9223372036854775808) AS i, "
        "toDecimal64(12345678.12345678, 8) AS d, 1.5 AS f, 'a\"b\\\\c' AS s, toNullable(toDate('2024-02-29')) AS dt, "
        "CAST(NULL AS Nullable(Date)) AS nd, [1, 2] AS arr, toDateTime('2024-01-02 03:04:05') AS ts, "
        "toFloat64(1/0) AS inf",
        std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    ASSERT_EQ(result->columns.size(), 10u);
    EXPECT_EQ(result->columns[0].typeName, "UInt64");
    EXPECT_TRUE(result->columns[0].isNumeric);
    EXPECT_EQ(result->columns[5].typeName, "Nullable(Date)");
    EXPECT_FALSE(result->columns[5].isNumeric);
    ASSERT_EQ(result->rows.size(), 1u);
    const auto row = result->rows.front();
    EXPECT_EQ(row.at(0), DBValue::number("18446744073709551615"));
    EXPECT_EQ(row.at(1), DBValue::number("-9223372036854775808"));
    EXPECT_EQ(row.at(2).kind(), DBValueKind::number);
    EXPECT_EQ(row.at(2).payload().substr(0, 17), "12345678.12345678");
    EXPECT_EQ(row.at(3), DBValue::number("1.5"));
    EXPECT_EQ(row.at(4), DBValue::text("a\"b\\c"));
    EXPECT_EQ(row.at(5), DBValue::temporal("2024-02-29"));
    EXPECT_TRUE(row.at(6).isNull());
    EXPECT_EQ(row.at(7), DBValue::json("[1,2]"));
    EXPECT_EQ(row.at(8), DBValue::temporal("2024-01-02 03:04:05"));
    EXPECT_EQ(row.at(9), DBValue::number("Infinity"));
    EXPECT_FALSE(result->isTruncated);
    EXPECT_EQ(result->duration.count(), 0);
}

// The user's own statements: each String and FixedString value arrives with the bytes the
// server's hex() gives for it, as bytes where they are not UTF-8 and as text where they are;
// a NULL is NULL and the text \N is that text. Arrays still arrive as JSON.
TEST(ClickHouseExecutor, StringsArriveWithTheirStoredBytes)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    const struct {
        const char *expression;
        DBValueKind kind;
    } cases[] = {
        {"toFixedString(unhex('0001FF00'), 4)", DBValueKind::bytes},
        {"unhex('0001FF00')", DBValueKind::bytes},
        {"unhex('FF')", DBValueKind::bytes},
        {"toNullable(unhex('C3'))", DBValueKind::bytes},
        {"'caf\\xC3\\xA9 \\xF0\\x9F\\x98\\x80'", DBValueKind::text},
        {"'a\\tb\\nc\\\\d\\r\\'e'", DBValueKind::text},
        {"'x\\0y'", DBValueKind::text},
        {"''", DBValueKind::text},
        {"'\\\\N'", DBValueKind::text},
        {"'Code: 1, e.displayText() = not the server''s'", DBValueKind::text},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expression);
        // Two columns: a first value that starts like the server's error text is no error.
        auto result = executor->execute(fmt::format("SELECT {0} AS v, hex({0}) AS h", c.expression), std::nullopt);
        ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
        ASSERT_EQ(result->rows.size(), 1u);
        const DBValue &value = result->rows.front().at(0);
        EXPECT_EQ(value.kind(), c.kind);
        const auto stored = bytesFromHex(result->rows.front().at(1).payload());
        ASSERT_TRUE(stored);
        EXPECT_EQ(value.payload(), std::string_view(reinterpret_cast<const char *>(stored->data()), stored->size()));
    }
    auto others = executor->execute("SELECT CAST(NULL AS Nullable(String)) AS n, ['a\\'b', 'c\\\\d\\te'] AS a, "
                                    "(1, 'x') AS t, [[1, 2], [3]] AS aa",
                                    std::nullopt);
    ASSERT_TRUE(others.hasValue()) << errorMessage(others.error());
    const auto row = others->rows.front();
    EXPECT_TRUE(row.at(0).isNull());
    EXPECT_EQ(row.at(1), DBValue::json(R"(["a'b","c\\d\te"])"));
    EXPECT_EQ(row.at(2), DBValue::json(R"([1,"x"])"));
    EXPECT_EQ(row.at(3), DBValue::json("[[1,2],[3]]"));
    // Asked for by the statement, JSONCompact is still read.
    auto json = executor->execute("SELECT 'a' AS s FORMAT JSONCompact", std::nullopt);
    ASSERT_TRUE(json.hasValue()) << errorMessage(json.error());
    EXPECT_EQ(json->rows.front().at(0), DBValue::text("a"));
}

TEST(ClickHouseExecutor, RowCapIsCutByTheServerAndMarked)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    struct Case {
        std::size_t produced;
        std::optional<std::size_t> cap;
        std::size_t kept;
        bool truncated;
    };
    for (const Case c : {Case{101, 100, 100, true}, Case{100, 100, 100, false}, Case{5000, std::nullopt, 5000, false},
                         Case{3, 0, 0, true}}) {
        auto result = executor->execute(fmt::format("SELECT number FROM system.numbers LIMIT {}", c.produced), c.cap);
        ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
        EXPECT_EQ(result->rows.size(), c.kept) << c.produced;
        EXPECT_EQ(result->isTruncated, c.truncated) << c.produced;
    }
    // Without the server's own cut an endless source would never answer.
    auto endless = executor->execute("SELECT number FROM system.numbers", 10);
    ASSERT_TRUE(endless.hasValue()) << errorMessage(endless.error());
    EXPECT_EQ(endless->rows.size(), 10u);
    EXPECT_TRUE(endless->isTruncated);
}

TEST(ClickHouseExecutor, ErrorsAndStatementsWithoutRows)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    auto missing = executor->execute("SELECT * FROM default.pelmar_missing_table", std::nullopt);
    ASSERT_FALSE(missing.hasValue());
    const auto *error = missing.error().databaseError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, "60");
    EXPECT_EQ(error->message.find("DB::Exception: "), std::string::npos);
    EXPECT_NE(error->message.find("pelmar_missing_table"), std::string::npos);

    const std::string table = test::uniqueName("pelmar_ch_t");
    ASSERT_TRUE(executor->execute("CREATE TABLE " + table + " (a UInt32) ENGINE = Memory", std::nullopt));
    auto insert = executor->execute("INSERT INTO " + table + " VALUES (1), (2)", std::nullopt);
    ASSERT_TRUE(insert.hasValue());
    EXPECT_TRUE(insert->columns.empty());
    EXPECT_EQ(insert->commandTag, "OK");
    auto ddl = executor->execute("SHOW CREATE TABLE " + table, std::nullopt);
    ASSERT_TRUE(ddl.hasValue());
    ASSERT_EQ(ddl->rows.size(), 1u);
    EXPECT_NE(ddl->rows.front().at(0).payload().find("ENGINE = Memory"), std::string_view::npos);

    // One statement at a time: the failing second stops the group, the first stays applied.
    std::vector<std::string> seen;
    auto atomic = executor->executeAtomically(
        {"INSERT INTO " + table + " VALUES (3)", "INSERT INTO pelmar_missing_table VALUES (4)",
         "INSERT INTO " + table + " VALUES (5)"},
        [&](const std::string &statement, const QueryResult &) -> SessionResult<void> {
            seen.push_back(statement);
            return {};
        });
    ASSERT_FALSE(atomic.hasValue());
    EXPECT_NE(atomic.error().databaseError(), nullptr);
    EXPECT_EQ(seen.size(), 1u);
    auto count = executor->execute("SELECT count() FROM " + table, std::nullopt);
    ASSERT_TRUE(count.hasValue());
    EXPECT_EQ(count->rows.front().at(0), DBValue::number("3"));

    // A failing check stops the group before the next statement is sent.
    auto refused = executor->executeAtomically(
        {"INSERT INTO " + table + " VALUES (6)", "INSERT INTO " + table + " VALUES (7)"},
        [](const std::string &, const QueryResult &) -> SessionResult<void> {
            return unexpected(SessionError(DatabaseError{"controllo"}));
        });
    ASSERT_FALSE(refused.hasValue());
    EXPECT_EQ(refused.error().databaseError()->message, "controllo");
    count = executor->execute("SELECT count() FROM " + table, std::nullopt);
    EXPECT_EQ(count->rows.front().at(0), DBValue::number("4"));
    EXPECT_TRUE(executor->execute("DROP TABLE " + table, std::nullopt));
}

TEST(ClickHouseExecutor, DatabaseTravelsWithEachStatement)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    ASSERT_TRUE(executor->useDatabase("system"));
    auto current = executor->execute("SELECT currentDatabase()", std::nullopt);
    ASSERT_TRUE(current.hasValue());
    EXPECT_EQ(current->rows.front().at(0), DBValue::text("system"));
    ASSERT_TRUE(executor->useDatabase(""));
    current = executor->execute("SELECT currentDatabase()", std::nullopt);
    EXPECT_EQ(current->rows.front().at(0), DBValue::text("default"));
    ASSERT_TRUE(executor->useDatabase("pelmar_no_such_db"));
    EXPECT_FALSE(executor->execute("SELECT 1", std::nullopt).hasValue());
}

TEST(ClickHouseExecutor, VersionAndRefusedLogin)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    EXPECT_TRUE(executor->serverVersion().starts_with("ClickHouse 18."));
    auto wrong = ClickHouseExecutor::open(clickhouseParameters(std::string("wrong")));
    ASSERT_TRUE(wrong.hasValue());
    EXPECT_EQ((*wrong)->serverVersion(), "ClickHouse ");
    auto refused = (*wrong)->execute("SELECT 1", std::nullopt);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_NE(refused.error().connectionError(), nullptr);
    EXPECT_EQ(refused.error().connectionError()->kind(), ConnectionError::Kind::authentication);
}

TEST(ClickHouseExecutor, CancelKillsTheRunningQuery)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto executor = openExecutor();
    ASSERT_TRUE(executor);
    executor->cancel(); // nothing running: no effect
    auto quick = executor->execute("SELECT 1", std::nullopt);
    ASSERT_TRUE(quick.hasValue());
    auto observer = openExecutor();
    ASSERT_TRUE(observer);
    // Named for this test alone, so that the server's list of running queries tells it apart.
    const std::string statement = "SELECT sum(number) AS killed_" + std::to_string(::getpid()) + " FROM system.numbers";
    auto running = std::async(std::launch::async, [&] { return executor->execute(statement, std::nullopt); });
    const auto runs = [&] {
        auto listed =
            observer->execute("SELECT count() FROM system.processes WHERE query LIKE '" + statement + "%'", 1);
        return listed && listed->rows.size() == 1 && listed->rows[0][0].stringValue() == "1";
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!runs() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runs()) << "the statement runs on the server";
    executor->cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result.hasValue());
    ASSERT_NE(result.error().databaseError(), nullptr);
    EXPECT_TRUE(executor->execute("SELECT 1", std::nullopt).hasValue());
}

TEST(ClickHouseExecutor, OpeningRules)
{
    auto endpoint = [](std::string host, TLSMode tls, std::optional<std::string> password) {
        return ConnectParameters(DatabaseEngine::clickhouse, WireEndpoint::tcp(std::move(host), 8123), "",
                                 std::move(password), "", tls, std::nullopt, {}, false);
    };
    auto v6 = ClickHouseExecutor::open(endpoint("::1", TLSMode::disabled, std::nullopt));
    ASSERT_TRUE(v6.hasValue());
    EXPECT_EQ((*v6)->base(), "http://[::1]:8123/");
    auto tls = ClickHouseExecutor::open(endpoint("::1", TLSMode::preferred, "pw"));
    ASSERT_TRUE(tls.hasValue());
    EXPECT_EQ((*tls)->base(), "https://[::1]:8123/");
    // A password never goes in the clear to another machine.
    auto remote = ClickHouseExecutor::open(endpoint("ch.example.com", TLSMode::disabled, "pw"));
    ASSERT_FALSE(remote.hasValue());
    EXPECT_EQ(remote.error().connectionError()->kind(), ConnectionError::Kind::unsupported);
    EXPECT_FALSE(ClickHouseExecutor::open(endpoint("http://ch.example.com", TLSMode::required, "pw")).hasValue());
    auto socket = ClickHouseExecutor::open(ConnectParameters(DatabaseEngine::clickhouse,
                                                             WireEndpoint::unixSocket("/tmp/ch.sock"), "", std::nullopt,
                                                             "", TLSMode::disabled, std::nullopt, {}, false));
    EXPECT_FALSE(socket.hasValue());
}

TEST(ClickHouseExecutor, ModernErrorBodies)
{
    struct Case {
        long status;
        std::string body;
        bool authentication;
        std::optional<std::string> code;
        std::string message;
    };
    const std::vector<Case> cases{
        {500, "Code: 62. DB::Exception: Syntax error: failed at position 1. (SYNTAX_ERROR) (version 23.8.2.7 (official build))\n",
         false, "62", "Code: 62. Syntax error: failed at position 1. (SYNTAX_ERROR)"},
        {500, "Code: 194. DB::Exception: REQUIRED_PASSWORD", true, std::nullopt, {}},
        {516, "Code: 516. DB::Exception: default: Authentication failed. (AUTHENTICATION_FAILED)", true, std::nullopt, {}},
        {401, "", true, std::nullopt, {}},
        {404, "  Not found\n", false, std::nullopt, "Not found"},
    };
    for (const auto &c : cases) {
        const SessionError error = ClickHouseExecutor::replyError(c.status, c.body);
        if (c.authentication) {
            ASSERT_NE(error.connectionError(), nullptr) << c.body;
            // REQUIRED_PASSWORD (194): a password is wanted and none was sent, which the
            // command-line tool then asks for.
            EXPECT_EQ(error.connectionError()->kind(), std::string_view(c.body).starts_with("Code: 194.")
                                                           ? ConnectionError::Kind::missingPassword
                                                           : ConnectionError::Kind::authentication)
                << c.body;
            continue;
        }
        ASSERT_NE(error.databaseError(), nullptr) << c.body;
        EXPECT_EQ(error.databaseError()->code, c.code);
        EXPECT_EQ(error.databaseError()->message, c.message);
    }
}

} // namespace
} // namespace pelmar
