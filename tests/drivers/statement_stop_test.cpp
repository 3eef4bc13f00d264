// The stop of one statement on real PostgreSQL and MariaDB sessions, in the plain form and in the
// read-only form: asked before the statement reached the server it is never sent, asked while it
// runs it cancels that statement, and asked while the statement waits behind another one it never
// reaches that other statement.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <unistd.h>

#include "core/base/error.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace {

using namespace pelmar;
using namespace std::chrono_literals;

struct Engine {
    const char *name;
    std::function<std::shared_ptr<SQLSession>()> open;
    const char *sleep;
    // The session's own id on the server, and how many sessions with that id run the sleep.
    const char *sessionID;
    const char *sleepers;
};

const Engine engines[] = {
    {"PostgreSQL", [] { return std::shared_ptr<SQLSession>(test::openPostgres(test::postgresParameters())); },
     "SELECT pg_sleep(120)", "SELECT pg_backend_pid()",
     "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query LIKE 'SELECT pg_sleep(120)%' AND pid = "},
    {"MariaDB", [] { return std::shared_ptr<SQLSession>(test::openMySQL(test::mysqlParameters())); },
     "SELECT SLEEP(120)", "SELECT CONNECTION_ID()",
     "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE 'SELECT SLEEP(120)%' AND ID = "},
};

void PrintTo(const Engine &engine, std::ostream *out)
{
    *out << engine.name;
}

std::string outcome(const SessionResult<QueryResult> &result)
{
    if (result)
        return "ok";
    return errorMessage(result.error());
}

enum class Form { plain, readOnly };
constexpr Form forms[] = {Form::plain, Form::readOnly};

const char *formName(Form form)
{
    return form == Form::plain ? "executeStoppable" : "executeReadOnlyStoppable";
}

SessionResult<QueryResult> runStoppable(SQLSession &session, Form form, std::string_view sql, StatementStop &stop)
{
    if (form == Form::plain)
        return session.executeStoppable(sql, 10, stop);
    return session.executeReadOnlyStoppable(sql, 10, stop);
}

class StatementStopOn : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override
    {
        session = GetParam().open();
        observer = GetParam().open();
        ASSERT_TRUE(session && observer) << "the test server of " << GetParam().name << " is needed";
        auto id = session->execute(GetParam().sessionID, 1);
        ASSERT_TRUE(id && id->rows.size() == 1);
        serverID = std::string(id->rows.front()[0].payload());
    }

    void TearDown() override
    {
        if (!marker.empty())
            (void)observer->execute("DROP TABLE IF EXISTS " + marker, 0);
    }

    std::int64_t count(const std::string &sql)
    {
        auto counted = observer->execute(sql, 1);
        if (!counted || counted->rows.size() != 1)
            return -1;
        return std::stoll(std::string(counted->rows.front()[0].payload()));
    }
    std::int64_t sleepers(const std::string &id) { return count(GetParam().sleepers + id); }
    std::int64_t sleepers() { return sleepers(serverID); }
    // Polls the server until `expected` sessions with `id` run the sleep; false after 30 s.
    bool waitSleepers(std::int64_t expected, const std::string &id)
    {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (sleepers(id) != expected)
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            else
                std::this_thread::sleep_for(20ms);
        return true;
    }
    bool waitSleepers(std::int64_t expected) { return waitSleepers(expected, serverID); }

    // A cancel sent now on a session of its own, followed until it has stopped that session's
    // sleep. A cancel sent earlier on the same path has had at least that long to land.
    void cancelLandsOnAProbe()
    {
        auto probe = GetParam().open();
        ASSERT_TRUE(probe);
        auto id = probe->execute(GetParam().sessionID, 1);
        ASSERT_TRUE(id && id->rows.size() == 1);
        const std::string probeID(id->rows.front()[0].payload());
        auto sleeping = std::async(std::launch::async, [&] { return probe->execute(GetParam().sleep, 10); });
        ASSERT_TRUE(waitSleepers(1, probeID));
        probe->cancel();
        ASSERT_EQ(sleeping.wait_for(30s), std::future_status::ready);
        ASSERT_TRUE(waitSleepers(0, probeID));
    }

    std::shared_ptr<SQLSession> session;
    std::shared_ptr<SQLSession> observer;
    std::string serverID;
    // A table of this test's own, dropped at the end.
    std::string marker;
};

TEST_P(StatementStopOn, StoppedBeforeItBeginsItIsNeverSent)
{
    // Sent, the statement would leave its row in the table.
    marker = "stop_marker_" + std::to_string(::getpid());
    ASSERT_EQ(outcome(observer->execute("CREATE TABLE " + marker + " (n INT)", 0)), "ok");
    for (const Form form : forms) {
        SCOPED_TRACE(formName(form));
        StatementStop stop;
        stop.request();
        EXPECT_EQ(outcome(runStoppable(*session, form, "INSERT INTO " + marker + " VALUES (1)", stop)),
                  statementStoppedError().message);
        EXPECT_EQ(outcome(session->execute("SELECT 1", 10)), "ok") << "the connection stays usable";
        EXPECT_FALSE(session->isInTransaction().value_or(true));
        // The session's statements run in order: once SELECT 1 answered, a sent INSERT has committed.
        EXPECT_EQ(count("SELECT COUNT(*) FROM " + marker), 0) << "the stopped statement reached the server";
    }
}

TEST_P(StatementStopOn, StoppedWhileItRunsItIsCancelled)
{
    for (const Form form : forms) {
        SCOPED_TRACE(formName(form));
        StatementStop stop;
        auto running =
            std::async(std::launch::async, [&] { return runStoppable(*session, form, GetParam().sleep, stop); });
        ASSERT_TRUE(waitSleepers(1));
        stop.request();
        ASSERT_EQ(running.wait_for(30s), std::future_status::ready);
        const auto cancelled = running.get();
        // PostgreSQL refuses the cancelled statement; MariaDB's SLEEP answers 1 when it is killed.
        if (cancelled) {
            EXPECT_EQ(std::string(cancelled->rows.front()[0].payload()), "1");
        }
        EXPECT_TRUE(waitSleepers(0));
        stop.request(); // asked again after the end: reaches nothing
        EXPECT_EQ(outcome(session->execute("SELECT 1", 10)), "ok");
        EXPECT_FALSE(session->isInTransaction().value_or(true)) << "the read-only form ended";
    }
}

TEST_P(StatementStopOn, StopOfAWaitingStatementNeverReachesTheRunningOne)
{
    for (const Form form : forms) {
        SCOPED_TRACE(formName(form));
        auto first = std::async(std::launch::async, [&] { return session->execute(GetParam().sleep, 10); });
        ASSERT_TRUE(waitSleepers(1));
        StatementStop stop;
        auto waiting = std::async(std::launch::async, [&] { return runStoppable(*session, form, "SELECT 2", stop); });
        stop.request();
        // Had the stop reached the sleep, its cancel would have landed by the time a later one did.
        ASSERT_NO_FATAL_FAILURE(cancelLandsOnAProbe());
        EXPECT_EQ(sleepers(), 1) << "another statement's stop ended the sleep";
        EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
        session->cancel();
        ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
        ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
        EXPECT_EQ(outcome(waiting.get()), statementStoppedError().message);
        EXPECT_EQ(outcome(session->execute("SELECT 1", 10)), "ok");
        EXPECT_TRUE(waitSleepers(0));
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, StatementStopOn, ::testing::ValuesIn(engines),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
