// The server's plan of a write on the real servers while another session holds a lock on its
// table (a DDL in progress, LOCK TABLE): the plan gives up after its bound, a Stop ends it while
// the server waits, and the session's own lock wait is as it was afterwards. The words judge the
// write then, as when the server cannot tell.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>
#include <unistd.h>

#include "core/safety/server_change.h"
#include "core/safety/server_plan.h"
#include "core/session/statement_stop.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

using namespace pelmar;
using namespace pelmar::test;
using namespace std::chrono_literals;

namespace {

std::string cellOf(SQLSession &session, const std::string &sql)
{
    auto result = session.execute(sql, std::nullopt);
    EXPECT_TRUE(result.hasValue()) << sql << ": " << (result ? "" : errorMessage(result.error()));
    if (!result || result->rows.empty() || result->rows.front().empty())
        return {};
    return result->rows.front().front().stringValue().value_or("NULL");
}

void exec(SQLSession &session, const std::string &sql)
{
    auto done = session.execute(sql, std::nullopt);
    ASSERT_TRUE(done.hasValue()) << sql << ": " << errorMessage(done.error());
}

struct Server {
    const char *name;
    const char *variable; // the test server's port or socket
    std::function<std::shared_ptr<SQLSession>()> open;
    std::vector<std::string> fixture;
    std::string lock;     // run by the holding session
    std::string write;    // a whole-table write that only the plan shows
    std::string waiting;  // counts the sessions waiting for the lock
    std::string lockWait; // the session's own bound
    std::vector<std::string> cleanup;
};

std::vector<Server> servers()
{
    const std::string t = "plan_bound_" + std::to_string(::getpid()), o = "plan_other_" + std::to_string(::getpid());
    return {
        {"PostgreSQL",
         "PG_PORT",
         [] { return std::shared_ptr<SQLSession>(openPostgres(postgresParameters())); },
         {"DROP TABLE IF EXISTS " + t, "CREATE TABLE " + t + " (id int PRIMARY KEY, name text)",
          "INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b')"},
         "BEGIN; LOCK TABLE " + t + " IN ACCESS EXCLUSIVE MODE",
         "UPDATE " + t + " SET name = 'z' WHERE CASE WHEN 1 = 1 THEN true ELSE id = 2 END",
         "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE 'EXPLAIN%" + t + "%'",
         "SHOW lock_timeout",
         {"DROP TABLE IF EXISTS " + t}},
        {"MariaDB",
         "MYSQL_PORT",
         [] { return std::shared_ptr<SQLSession>(openMySQL(mysqlParameters())); },
         {"DROP TABLE IF EXISTS " + t, "DROP TABLE IF EXISTS " + o,
          "CREATE TABLE " + t + " (id int PRIMARY KEY, name varchar(10))", "CREATE TABLE " + o + " (x int)",
          "INSERT INTO " + t + " VALUES (1, 'a'), (2, 'b')", "INSERT INTO " + o + " VALUES (1)"},
         "LOCK TABLES " + t + " WRITE",
         // One column named two ways, which the words do not take for one (the bare name might be
         // the other table's); the optimizer folds it to true.
         "DELETE " + t + " FROM " + t + " JOIN " + o + " WHERE NOT (" + t + ".id <> id)",
         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE STATE LIKE 'Waiting for table%' AND INFO LIKE "
         "'EXPLAIN%" +
             t + "%'",
         "SELECT @@SESSION.lock_wait_timeout",
         {"DROP TABLE IF EXISTS " + t, "DROP TABLE IF EXISTS " + o}},
    };
}

} // namespace

TEST(ServerPlanOnTheServer, APlanBehindALockGivesUpOrStopsAndPutsTheSessionBack)
{
    for (const Server &server : servers()) {
        SCOPED_TRACE(server.name);
        if (!hasEnv(server.variable))
            continue;
        auto admin = server.open(), holder = server.open(), planner = server.open();
        ASSERT_TRUE(admin && holder && planner);
        for (const std::string &statement : server.fixture)
            exec(*admin, statement);
        const ServerChange change = ServerChangeCheck(admin->dialect().flavor).judge(std::string_view(server.write));
        ASSERT_FALSE(change.danger()) << "the words alone would tell";
        ASSERT_TRUE(ServerPlan::worthAsking(admin->dialect().flavor, change));
        const std::string ownWait = cellOf(*planner, server.lockWait);

        // Unlocked, the plan shows the whole-table write.
        EXPECT_TRUE(ServerPlan::everyRowDanger(*planner, change, server.write));
        EXPECT_EQ(cellOf(*planner, server.lockWait), ownWait);

        for (const std::string &statement : {server.lock})
            for (std::size_t from = 0; from < statement.size();) {
                const std::size_t end = std::min(statement.find("; ", from), statement.size());
                exec(*holder, statement.substr(from, end - from));
                from = end + 2;
            }
        // Behind the lock: the server gives the plan up after its bound.
        {
            auto given = std::async(std::launch::async, [&] {
                return ServerPlan::everyRowDanger(*planner, change, server.write, nullptr, 1s);
            });
            ASSERT_EQ(given.wait_for(60s), std::future_status::ready);
            EXPECT_FALSE(given.get());
            EXPECT_EQ(cellOf(*planner, server.lockWait), ownWait);
        }
        // Stopped while the server waits, long before its bound.
        {
            StatementStop stop;
            auto stopped = std::async(std::launch::async, [&] {
                return ServerPlan::everyRowDanger(*planner, change, server.write, &stop, 600s);
            });
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (cellOf(*admin, server.waiting) == "0" && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            ASSERT_NE(cellOf(*admin, server.waiting), "0") << "the plan never waited for the lock";
            stop.request();
            ASSERT_EQ(stopped.wait_for(60s), std::future_status::ready);
            EXPECT_FALSE(stopped.get());
            EXPECT_EQ(cellOf(*admin, server.waiting), "0");
            EXPECT_EQ(cellOf(*planner, server.lockWait), ownWait);
        }
        holder->close();
        // Nothing was written, and the planner goes on.
        EXPECT_EQ(
            cellOf(*planner, "SELECT COUNT(*) FROM plan_bound_" + std::to_string(::getpid()) + " WHERE name = 'z'"),
            "0");
        EXPECT_EQ(cellOf(*planner, "SELECT COUNT(*) FROM plan_bound_" + std::to_string(::getpid())), "2");
        for (const std::string &statement : server.cleanup)
            exec(*admin, statement);
    }
}
