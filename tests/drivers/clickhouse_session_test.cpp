// The ClickHouse session the connector opens, against the real ClickHouse of
// scripts/test-services: statements measured by the session, the current database, the
// catalogue over system tables, administration statements and cancel through the session.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "core/session/sql_session.h"
#include "core/session/statement_stop.h"
#include "drivers/clickhouse/clickhouse_catalog.h"
#include "drivers/connector/database_connector.h"
#include "tests/drivers/cloud_peer.h"
#include "tests/drivers/wire_test_pki.h"
#include "tests/support/temporary_folder.h"
#include "tests/support/test_env.h"

namespace pelmar {
namespace {

std::shared_ptr<SQLSession> openSession(std::string database = {})
{
    ConnectParameters parameters(
        DatabaseEngine::clickhouse, WireEndpoint::tcp(test::env("CH_HOST"), test::envPort("CH_HTTP_PORT")),
        test::env("CH_USER"), test::env("PASSWORD"), std::move(database), TLSMode::disabled, std::nullopt, {}, false);
    auto session = DatabaseConnector::open(parameters);
    EXPECT_TRUE(session.hasValue()) << (session ? std::string() : errorMessage(session.error()));
    return session ? std::dynamic_pointer_cast<SQLSession>(*session) : nullptr;
}

TEST(ClickHouseSession, OpensMeasuresAndSwitchesDatabase)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(session->engine(), DatabaseEngine::clickhouse);
    EXPECT_EQ(session->dialect().flavor, SQLFlavor::clickhouse);
    EXPECT_FALSE(session->hasSchemas());
    EXPECT_EQ(session->transactionSupport(), TransactionSupport::none);
    EXPECT_FALSE(session->supportsRowEditing());
    EXPECT_EQ(session->isInTransaction(), std::nullopt);
    EXPECT_EQ(session->estimatedRowCount(DBObjectRef{"default", "t", DBObjectKind::table}), std::nullopt);
    EXPECT_EQ(session->currentDatabase(), "default");
    EXPECT_EQ(session->defaultSchema(), "default");
    EXPECT_TRUE(session->ping());
    EXPECT_TRUE(session->serverVersion().starts_with("ClickHouse "));

    auto result = session->execute("SELECT sleep(0.05)", std::nullopt);
    ASSERT_TRUE(result.hasValue()) << errorMessage(result.error());
    EXPECT_GE(result->duration, std::chrono::milliseconds(50));

    ASSERT_TRUE(session->useDatabase("system"));
    EXPECT_EQ(session->currentDatabase(), "system");
    auto schemas = session->schemas();
    ASSERT_TRUE(schemas.hasValue());
    EXPECT_EQ(*schemas, std::vector<std::string>{"system"});
    auto current = session->execute("SELECT currentDatabase()", std::nullopt);
    ASSERT_TRUE(current.hasValue());
    EXPECT_EQ(current->rows.front().at(0), DBValue::text("system"));
    auto processes = session->execute(*session->admin().processList, std::nullopt);
    ASSERT_TRUE(processes.hasValue()) << errorMessage(processes.error());
    EXPECT_EQ(processes->columns.front().name, "query_id");
    EXPECT_EQ(session->admin().killStatement("a'b"), "KILL QUERY WHERE query_id = 'a\\'b'");
}

TEST(ClickHouseSession, CatalogueReadsSystemTables)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto admin = openSession();
    ASSERT_TRUE(admin);
    const std::string db = test::uniqueName("pelmar_ch_db");
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + db, std::nullopt));
    for (const char *ddl :
         {"CREATE TABLE {}.events (id UInt64, name Nullable(String) DEFAULT '', tags Array(String)) "
          "ENGINE = MergeTree ORDER BY id",
          "CREATE VIEW {}.recent AS SELECT id FROM {}.events",
          "CREATE MATERIALIZED VIEW {}.totals ENGINE = Memory AS SELECT count() AS n FROM {}.events"}) {
        auto created = admin->execute(fmt::format(fmt::runtime(ddl), db, db), std::nullopt);
        ASSERT_TRUE(created.hasValue()) << errorMessage(created.error());
    }

    auto session = openSession(db);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->currentDatabase(), db);
    auto databases = session->databases();
    ASSERT_TRUE(databases.hasValue()) << errorMessage(databases.error());
    EXPECT_NE(std::find(databases->begin(), databases->end(), db), databases->end());
    EXPECT_EQ(std::find(databases->begin(), databases->end(), "system"), databases->end());

    auto objects = session->objects(std::nullopt);
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    std::map<std::string, DBObjectKind> kinds;
    for (const auto &object : *objects) {
        EXPECT_EQ(object.ref.schema, db);
        kinds[object.ref.name] = object.ref.kind;
    }
    EXPECT_EQ(kinds["events"], DBObjectKind::table);
    EXPECT_EQ(kinds["recent"], DBObjectKind::view);
    EXPECT_EQ(kinds["totals"], DBObjectKind::materializedView);

    auto structure = session->structure(DBObjectRef{db, "events", DBObjectKind::table});
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    ASSERT_EQ(structure->columns.size(), 3u);
    EXPECT_EQ(structure->columns[0].name, "id");
    EXPECT_EQ(structure->columns[0].dataType, "UInt64");
    EXPECT_FALSE(structure->columns[0].isNullable);
    // The sorting key (ORDER BY id) may repeat: it is no primary key.
    EXPECT_FALSE(structure->columns[0].isPrimaryKey);
    EXPECT_EQ(structure->columns[0].defaultValue, "");
    EXPECT_EQ(structure->columns[0].ordinal, 1);
    EXPECT_TRUE(structure->columns[1].isNullable);
    EXPECT_FALSE(structure->columns[1].isPrimaryKey);
    ASSERT_TRUE(structure->columns[1].defaultValue);
    EXPECT_NE(structure->columns[1].defaultValue->find("''"), std::string::npos);
    EXPECT_EQ(structure->columns[2].ordinal, 3);
    EXPECT_EQ(structure->columns[2].dataType, "Array(String)");

    auto definition = session->definition(DBObjectRef{db, "events", DBObjectKind::table});
    ASSERT_TRUE(definition.hasValue()) << errorMessage(definition.error());
    EXPECT_TRUE(definition->starts_with("CREATE TABLE " + db + ".events")) << *definition;
    EXPECT_TRUE(definition->ends_with(";"));

    auto missing = session->structure(DBObjectRef{"pelmar_no_such_db", "x", DBObjectKind::table});
    ASSERT_TRUE(missing.hasValue());
    EXPECT_TRUE(missing->columns.empty());
    auto refused = session->definition(DBObjectRef{db, "pelmar_missing", DBObjectKind::table});
    ASSERT_FALSE(refused.hasValue());
    EXPECT_NE(refused.error().databaseError(), nullptr);
    EXPECT_TRUE(admin->execute("DROP DATABASE " + db, std::nullopt));
}

// A table and a column whose names are not UTF-8, beside a table named as their hex: the
// catalogue gives the names' own bytes, and a read built from them reaches that table alone.
TEST(ClickHouseSession, NamesThatAreNotUTF8AddressTheirOwnTable)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto admin = openSession();
    ASSERT_TRUE(admin);
    const std::string db = test::uniqueName("pelmar_ch_names");
    ASSERT_TRUE(admin->execute("CREATE DATABASE " + db, std::nullopt));
    for (const std::string &ddl : {"CREATE TABLE " + db + ".`t\\xff` (`c\\xfe` UInt8) ENGINE = Memory",
                                   "CREATE TABLE " + db + ".`0x74ff` (x UInt8) ENGINE = Memory",
                                   "INSERT INTO " + db + ".`t\\xff` VALUES (1)",
                                   "INSERT INTO " + db + ".`0x74ff` VALUES (2)"})
        ASSERT_TRUE(admin->execute(ddl, std::nullopt)) << ddl;
    auto session = openSession(db);
    ASSERT_TRUE(session);
    auto objects = session->objects(std::nullopt);
    ASSERT_TRUE(objects.hasValue()) << errorMessage(objects.error());
    std::vector<std::string> names;
    for (const auto &object : *objects)
        names.push_back(object.ref.name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"0x74ff", "t\xff"}));
    const DBObjectRef odd{db, "t\xff", DBObjectKind::table};
    auto structure = session->structure(odd);
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    ASSERT_EQ(structure->columns.size(), 1u);
    EXPECT_EQ(structure->columns[0].name, "c\xfe");
    auto page = session->execute(session->dialect().selectPage(odd, {}, std::nullopt, {}, 10, 0), 11);
    ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows.front().at(0), DBValue::number("1"));
    EXPECT_TRUE(admin->execute("DROP DATABASE " + db, std::nullopt));
}

// Each kind of default a column can have: the computed ones and those given only to an INSERT
// are left out of SELECT *, and so out of the table's own read.
TEST(ClickHouseSession, ColumnsLeftOutOfSelectStarAreMarkedInvisible)
{
    const struct {
        std::optional<std::string> kind;
        bool invisible;
    } cases[] = {
        {"", false},         {"DEFAULT", false},  {"MATERIALIZED", true}, {"ALIAS", true},
        {"EPHEMERAL", true}, {std::nullopt, false}, {"materialized", false},
    };
    const ClickHouseCatalog catalog;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind.value_or("NULL"));
        QueryRunner run = [&](const std::string &) -> SessionResult<QueryRows> {
            return QueryRows{{"c", "String", std::nullopt, "0", "1", "", c.kind}};
        };
        auto structure = catalog.structure(run, "db", DBObjectRef{std::string("db"), "t", DBObjectKind::table});
        ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
        ASSERT_EQ(structure->columns.size(), 1u);
        EXPECT_EQ(structure->columns[0].attributes.isInvisible, c.invisible);
    }
}

// A table with computed string columns beside a stored one: the table's read asks only what
// SELECT * brings, and the stored bytes come back.
TEST(ClickHouseSession, TheStringReadOfATableWithComputedColumnsRuns)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    const std::string table = test::uniqueName("pelmar_ch_computed");
    ASSERT_TRUE(session->execute("CREATE TABLE " + table +
                                     " (id UInt8, s String, m String MATERIALIZED concat(s, 'm'), "
                                     "a String ALIAS concat(s, 'a')) ENGINE = Memory",
                                 0));
    ASSERT_TRUE(session->execute("INSERT INTO " + table + " (id, s) SELECT 1, unhex('FF00')", 0));
    const DBObjectRef ref{session->currentDatabase(), table, DBObjectKind::table};
    auto structure = session->structure(ref);
    ASSERT_TRUE(structure.hasValue()) << errorMessage(structure.error());
    std::vector<bool> invisible;
    for (const ColumnInfo &column : structure->columns)
        invisible.push_back(column.attributes.isInvisible);
    EXPECT_EQ(invisible, (std::vector<bool>{false, false, true, true}));
    auto page = session->execute(session->dialect().selectPage(ref, {}, std::nullopt, {}, 10, 0), 11);
    ASSERT_TRUE(page.hasValue()) << errorMessage(page.error());
    ASSERT_EQ(page->columns.size(), 2u);
    ASSERT_EQ(page->rows.size(), 1u);
    EXPECT_EQ(page->rows.front().at(1), DBValue::bytes(std::string_view("\xff\0", 2)));
    EXPECT_TRUE(session->execute("DROP TABLE " + table, 0));
}

TEST(ClickHouseSession, CatalogueStatementTexts)
{
    const ClickHouseCatalog catalog;
    EXPECT_EQ(catalog.objectsQuery("it's\\db"),
              "SELECT name, engine, comment FROM system.tables WHERE database = 'it\\'s\\\\db' ORDER BY name");
    EXPECT_EQ(catalog.columnsQuery("default", "t"),
              "SELECT name, type, default_expression, is_in_primary_key, position, comment, default_kind FROM "
              "system.columns\nWHERE database = 'default' AND table = 't' ORDER BY position");
    EXPECT_EQ(catalog.definitionQuery("db", "t"), "SHOW CREATE TABLE `db`.`t`");
    QueryRunner never = [](const std::string &) -> SessionResult<QueryRows> {
        ADD_FAILURE() << "nothing may be sent";
        return QueryRows{};
    };
    auto none = catalog.schemas(never, "");
    ASSERT_TRUE(none.hasValue());
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(catalog.defaultSchema(""), std::nullopt);
}

// A read in the session's read-only form: the server refuses writes and table changes under the
// request's own setting, still takes the row cap, and the next statement writes again.
TEST(ClickHouseSession, ReadOnlyStatementsCannotWrite)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    const std::string table = test::uniqueName("pelmar_ch_ro");
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (id UInt64) ENGINE = MergeTree ORDER BY id", 0));
    ASSERT_TRUE(session->execute("INSERT INTO " + table + " SELECT number FROM system.numbers LIMIT 5", 0));
    for (const std::string &write :
         {"INSERT INTO " + table + " VALUES (9)", "TRUNCATE TABLE " + table,
          "CREATE TABLE " + table + "_x (id UInt64) ENGINE = Memory", std::string("SET readonly = 0")}) {
        SCOPED_TRACE(write);
        EXPECT_FALSE(session->executeReadOnly(write, 0));
    }
    auto capped = session->executeReadOnly("SELECT id FROM " + table + " ORDER BY id", 2);
    ASSERT_TRUE(capped) << errorMessage(capped.error());
    EXPECT_EQ(capped->rows.size(), 2u);
    EXPECT_TRUE(capped->isTruncated);
    auto count = session->execute("SELECT count() FROM " + table, std::nullopt);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->rows[0].at(0).stringValue(), std::optional<std::string>("5"));
    EXPECT_TRUE(session->execute("INSERT INTO " + table + " VALUES (9)", 0));
    EXPECT_TRUE(session->execute("DROP TABLE " + table, 0));
}

TEST(ClickHouseSession, CancelStopsTheStatementInFlight)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    session->cancel();
    EXPECT_TRUE(session->execute("SELECT 1", std::nullopt));
    auto observer = openSession();
    ASSERT_TRUE(observer);
    // Named for this test alone, so that the server's list of running queries tells it apart.
    const std::string statement =
        "SELECT sum(number) AS cancelled_" + std::to_string(::getpid()) + " FROM system.numbers";
    auto running = std::async(std::launch::async, [&] { return session->execute(statement, std::nullopt); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    const auto runs = [&] {
        auto listed =
            observer->execute("SELECT count() FROM system.processes WHERE query LIKE '" + statement + "%'", 1);
        return listed && listed->rows.size() == 1 && listed->rows[0][0].stringValue() == "1";
    };
    while (!runs() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(runs()) << "the statement runs on the server";
    session->cancel();
    ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto result = running.get();
    ASSERT_FALSE(result.hasValue());
    EXPECT_NE(result.error().databaseError(), nullptr);
    EXPECT_TRUE(session->ping());
}

// A statement's stop reaches that statement alone: asked before it, the statement is never sent;
// asked while two statements of the session run at once, the other goes on to its whole answer.
TEST(ClickHouseSession, AStatementsStopReachesThatStatementAlone)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    auto observer = openSession();
    ASSERT_TRUE(session && observer);
    const std::string tag = std::to_string(::getpid());
    const std::string table = "stopped_rows_" + tag;
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (n UInt8) ENGINE = Memory", 0));
    for (const bool readOnly : {false, true}) {
        StatementStop early;
        early.request();
        auto refused = readOnly
                           ? session->executeReadOnlyStoppable("SELECT 1", std::nullopt, early)
                           : session->executeStoppable("INSERT INTO " + table + " VALUES (1)", std::nullopt, early);
        ASSERT_FALSE(refused.hasValue()) << readOnly;
        EXPECT_EQ(errorMessage(refused.error()), statementStoppedError().message);
    }
    auto none = observer->execute("SELECT count() FROM " + table, 1);
    ASSERT_TRUE(none.hasValue()) << errorMessage(none.error());
    EXPECT_EQ(none->rows[0][0].stringValue(), "0") << "the stopped insert was never sent";

    // Each statement named for this test alone, so that the server's list of running queries
    // tells them apart.
    const std::string endless = "SELECT sum(number) AS endless_" + tag + " FROM system.numbers";
    const std::string finite =
        "SELECT number AS finite_" + tag + ", sleepEachRow(0.5) FROM numbers(8) SETTINGS max_block_size = 1";
    const auto runs = [&](const std::string &statement) {
        auto listed =
            observer->execute("SELECT count() FROM system.processes WHERE query LIKE '" + statement + "%'", 1);
        return listed && listed->rows.size() == 1 && listed->rows[0][0].stringValue() == "1";
    };
    const auto waitUntilRuns = [&](const std::string &statement) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!runs(statement) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return runs(statement);
    };
    StatementStop endlessStop;
    StatementStop finiteStop;
    auto stopped =
        std::async(std::launch::async, [&] { return session->executeStoppable(endless, std::nullopt, endlessStop); });
    // A failed check leaves no endless statement behind for the future to wait on.
    const std::shared_ptr<void> killsTheEndless(nullptr, [&](void *) {
        (void)observer->execute("KILL QUERY WHERE query LIKE '" + endless + "%' ASYNC", std::nullopt);
    });
    ASSERT_TRUE(waitUntilRuns(endless)) << "the endless statement runs on the server";
    auto finished = std::async(std::launch::async,
                               [&] { return session->executeReadOnlyStoppable(finite, std::nullopt, finiteStop); });
    ASSERT_TRUE(waitUntilRuns(finite)) << "the finite statement runs on the server";
    endlessStop.request();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the stop reached its statement";
    auto killed = stopped.get();
    ASSERT_FALSE(killed.hasValue());
    EXPECT_NE(killed.error().databaseError(), nullptr);
    auto answer = finished.get();
    ASSERT_TRUE(answer.hasValue()) << "the other statement's stop killed it: " << errorMessage(answer.error());
    ASSERT_EQ(answer->rows.size(), 8u);
    EXPECT_EQ(answer->rows[7][0].stringValue(), "7");
    // A stop asked after its statement ended reaches nothing.
    finiteStop.request();
    EXPECT_TRUE(session->execute("DROP TABLE " + table, 0));
}

// An endless result streams: the rows reach the sink while the reply goes on, in order, and
// the sink's refusal ends the request with the sink's own error.
TEST(ClickHouseSession, StreamedRowsReachTheSinkAsTheyArrive)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    struct Counting final : RowSink {
        std::vector<std::string> names;
        std::uint64_t seen = 0;
        bool inOrder = true;
        Result<void, Error> columns(const std::vector<ResultColumn> &columns) override
        {
            for (const auto &column : columns)
                names.push_back(column.name);
            return {};
        }
        Result<void, Error> rows(const ResultRows &batch) override
        {
            for (const auto &row : batch)
                inOrder = inOrder && row[0].stringValue() == std::to_string(seen++);
            if (seen >= 300000)
                return unexpected(Error("abbastanza"));
            return {};
        }
    } sink;
    auto endless = session->executeStreaming("SELECT number FROM system.numbers", sink);
    ASSERT_FALSE(endless);
    EXPECT_EQ(errorMessage(endless.error()), "abbastanza");
    EXPECT_EQ(sink.names, std::vector<std::string>{"number"});
    EXPECT_GE(sink.seen, 300000u);
    EXPECT_TRUE(sink.inOrder);

    // A finite one ends as execute() would, without its rows in the result.
    Counting finite;
    auto three = session->executeStreaming("SELECT number FROM system.numbers LIMIT 3", finite);
    ASSERT_TRUE(three) << errorMessage(three.error());
    EXPECT_TRUE(three->rows.empty());
    EXPECT_EQ(finite.seen, 3u);
    // A failure after the first rows is the statement's.
    Counting broken;
    auto failed = session->executeStreaming(
        "SELECT number, throwIf(number = 200000) FROM system.numbers LIMIT 250000", broken);
    ASSERT_FALSE(failed);
    EXPECT_NE(errorMessage(failed.error()).find("throwIf"), std::string::npos) << errorMessage(failed.error());
}

// The table tab's text filter runs on the server of the tests (18.16, which has no ILIKE),
// ignoring letter case beyond ASCII, with % and _ taken literally.
TEST(ClickHouseSession, TextFilterIgnoresCaseOnThisServer)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    auto session = openSession();
    ASSERT_TRUE(session);
    const std::string table = "pelmar_filter_" + std::to_string(::getpid());
    ASSERT_TRUE(session->execute("CREATE TABLE " + table + " (v String) ENGINE = Memory", 0));
    ASSERT_TRUE(session->execute("INSERT INTO " + table + " VALUES ('Città'), ('CITTÀ'), ('citta'), ('50%_off'), "
                                 "('50xxoff')", 0));
    const SQLDialect dialect = session->dialect();
    const DBObjectRef ref{std::string("default"), table, DBObjectKind::table};
    const auto matching = [&](FilterOperator op, const std::string &value) {
        FilterRule rule;
        rule.column = "v";
        rule.op = op;
        rule.value = value;
        auto result = session->execute(
            dialect.selectPage(ref, {rule}, std::nullopt, {{"v", true}}, 100, 0), 100);
        EXPECT_TRUE(result) << (result ? "" : errorMessage(result.error()));
        std::vector<std::string> values;
        if (result)
            for (const auto &row : result->rows)
                values.push_back(row[0].stringValue().value_or(""));
        return values;
    };
    EXPECT_EQ(matching(FilterOperator::contains, "cittÀ"), (std::vector<std::string>{"CITTÀ", "Città"}));
    EXPECT_EQ(matching(FilterOperator::beginsWith, "50%_"), std::vector<std::string>{"50%_off"});
    EXPECT_TRUE(session->execute("DROP TABLE " + table, 0));
}

TEST(ClickHouseSession, ConnectorReportsAnUnreachableServerAndARefusedLogin)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    ConnectParameters wrong(DatabaseEngine::clickhouse,
                            WireEndpoint::tcp(test::env("CH_HOST"), test::envPort("CH_HTTP_PORT")),
                            test::env("CH_USER"), std::string("wrong"), "", TLSMode::disabled, std::nullopt, {}, false);
    auto refused = DatabaseConnector::open(wrong);
    ASSERT_FALSE(refused.hasValue());
    ASSERT_NE(refused.error().connectionError(), nullptr);
    EXPECT_EQ(refused.error().connectionError()->kind(), ConnectionError::Kind::authentication);

    ConnectParameters closed(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", 1), "", std::nullopt, "",
                             TLSMode::disabled, std::nullopt, {}, false);
    auto unreachable = DatabaseConnector::open(closed);
    ASSERT_FALSE(unreachable.hasValue());
    ASSERT_NE(unreachable.error().connectionError(), nullptr);
    EXPECT_EQ(unreachable.error().connectionError()->kind(), ConnectionError::Kind::network);
}

// The session a connection opened, or none when it failed with `failure`'s text as expected.
std::shared_ptr<SQLSession> openedAsExpected(SessionResult<std::shared_ptr<DatabaseSession>> opened,
                                             const std::optional<std::string> &failure)
{
    if (failure) {
        EXPECT_FALSE(opened);
        if (!opened) {
            EXPECT_EQ(errorMessage(opened.error()), *failure);
        }
        return nullptr;
    }
    EXPECT_TRUE(opened) << errorMessage(opened.error());
    return opened ? std::dynamic_pointer_cast<SQLSession>(*opened) : nullptr;
}

// TLS "preferred" against the plain test server: on this computer the session falls back to
// plain HTTP and works; with a password towards an address that is not this computer's own name
// (0.0.0.0 reaches the same server) the connection stops, saying why, and the plain server
// is never sent the password.
TEST(ClickHouseSession, PreferredTLSFallsBackToPlainOnlyWhereNoPasswordCrossesTheNetwork)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    const struct {
        std::string host;
        std::optional<std::string> password;
        std::optional<std::string> failure; // absent: the session works
    } cases[] = {
        {test::env("CH_HOST"), test::env("PASSWORD"), std::nullopt},
        {"0.0.0.0", test::env("PASSWORD"),
         "Il server ClickHouse risponde solo senza TLS, e la password non viaggia in chiaro verso un altro computer: "
         "attiva TLS sul server (o usa la sua porta HTTPS) oppure collegati senza password."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.host);
        ConnectParameters parameters(DatabaseEngine::clickhouse,
                                     WireEndpoint::tcp(c.host, test::envPort("CH_HTTP_PORT")), test::env("CH_USER"),
                                     c.password, "", TLSMode::preferred, std::nullopt, {}, false);
        const auto start = std::chrono::steady_clock::now();
        auto session = openedAsExpected(DatabaseConnector::open(parameters), c.failure);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
        if (c.failure)
            continue;
        ASSERT_TRUE(session);
        auto one = session->execute("SELECT 41 + 1", std::nullopt);
        ASSERT_TRUE(one) << errorMessage(one.error());
        EXPECT_EQ(one->rows[0][0], DBValue::number("42"));
    }
}

// Whether any process opened a file since the watch began (the kernel queues the event as the
// file is opened, so a read after the call that might open it sees it).
class OpenWatch {
public:
    explicit OpenWatch(const std::string &path)
        : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        EXPECT_GE(::inotify_add_watch(m_fd, path.c_str(), IN_OPEN), 0) << path;
    }
    ~OpenWatch() { ::close(m_fd); }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;

    bool opened() const
    {
        alignas(inotify_event) char events[4096];
        return ::read(m_fd, events, sizeof events) > 0;
    }

private:
    int m_fd;
};

// TLS "preferred" with a CA file of the connection's own: a plain server (the test server)
// is reached over plain HTTP without the CA file ever being read; a TLS server is still held to
// the CA: with its own CA the session works, with the system's CAs, another CA or a file that
// holds no certificate the connection stops with the certificate's failure and never goes on in
// plain text.
TEST(ClickHouseSession, PreferredTLSReadsTheCAOnlyForAServerThatSpeaksTLS)
{
    PELMAR_REQUIRE_ENV("CH_HOST");
    test::CloudPeer tlsPeer{"clickhouse_hostile_peer.py", {"--tls"}};
    ASSERT_TRUE(tlsPeer.running());
    wire_test::TestPKI otherPKI;
    test::TemporaryFolder folder;
    // Copies of their own: no other test opens them while the watch looks.
    const auto copied = [&](const std::string &from, const std::string &name) {
        const auto to = folder.path / name;
        std::filesystem::copy_file(from, to);
        return to.string();
    };
    const std::string serversCA = copied(test::env("TLS_CA"), "servers-ca.crt");
    const std::string peersCA = copied(tlsPeer.caFile(), "peers-ca.crt");
    const std::string foreignCA = copied(otherPKI.caFile(), "foreign-ca.crt");
    const std::string noCertificate = (folder.path / "none.crt").string();
    std::ofstream(noCertificate) << "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";

    // A TLS handshake that fails is a server not reached, said as such: never as an odd reply.
    const std::string untrusted = "Il certificato del server non è valido per questo indirizzo.";
    const struct {
        const char *name;
        int port;
        std::optional<std::string> ca;
        bool caRead;
        std::optional<std::string> failure; // absent: the session works
    } cases[] = {
        {"plain server", test::envPort("CH_HTTP_PORT"), serversCA, false, std::nullopt},
        {"TLS server, its CA", tlsPeer.port(), peersCA, true, std::nullopt},
        {"TLS server, the system's CAs", tlsPeer.port(), std::nullopt, false, untrusted},
        {"TLS server, another CA", tlsPeer.port(), foreignCA, true, untrusted},
        {"TLS server, no certificate in the CA file", tlsPeer.port(), noCertificate, true,
         "La connessione sicura con il server non si stabilisce."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<OpenWatch> watch;
        if (c.ca)
            watch.emplace(*c.ca);
        ConnectParameters parameters(DatabaseEngine::clickhouse, WireEndpoint::tcp("127.0.0.1", c.port),
                                     test::env("CH_USER"), test::env("PASSWORD"), "", TLSMode::preferred,
                                     std::nullopt, {}, false);
        if (c.ca)
            parameters.tlsFiles = TLSFiles{std::nullopt, std::nullopt, *c.ca};
        auto session = openedAsExpected(DatabaseConnector::open(parameters), c.failure);
        if (watch) {
            EXPECT_EQ(watch->opened(), c.caRead);
        }
        if (c.failure)
            continue;
        ASSERT_TRUE(session);
        auto one = session->execute("SELECT 1", std::nullopt);
        ASSERT_TRUE(one) << errorMessage(one.error());
        EXPECT_FALSE(one->rows.empty());
    }
}

} // namespace
} // namespace pelmar
