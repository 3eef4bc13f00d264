// The administration pages' statements on the real servers: the processes page of PostgreSQL and
// MariaDB lists a second session that waits on a lock another one holds, its cancel statement stops
// only that session's statement, ids that are no process number build no statement, and every page
// the engine offers runs on PostgreSQL, MariaDB and SQLite.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "app/sql_workspace/admin_pages.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"
#include "tests/support/qt_wait.h"
#include "tests/support/memory_sqlite.h"

using namespace pelmar;
using namespace pelmar::app;
using namespace pelmar::test;

namespace {

// Runs its function when the scope ends, so the cleanup also happens when a failed ASSERT returns
// early from the test. Declare it after the std::async future: locals are destroyed in reverse
// order, and that future's destructor blocks until its task ends, so the lock has to be released
// first. `run` must hold a function, since calling an empty one throws inside the destructor.
struct Release {
    std::function<void()> run;
    ~Release() { run(); }
};

// The text in `column` of the row whose `idColumn` reads `id`; none when there is no such row.
std::optional<std::string> cellOf(const QueryResult &result, const std::string &idColumn, const std::string &id,
                                  const std::string &column)
{
    const auto idIndex = result.columnIndex(idColumn);
    const auto index = result.columnIndex(column);
    // A missing column gives none just as a missing row does, so callers cannot tell the two
    // apart.
    if (!idIndex || !index)
        return std::nullopt;
    // The first matching row decides; a null cell in it reads as the text "NULL", which keeps it
    // distinct from none.
    for (const auto &row : result.rows)
        if (row[*idIndex].stringValue() == id)
            return row[*index].stringValue().value_or("NULL");
    return std::nullopt;
}

// Runs the processes page until the session `id` shows `expected` in `column`.
bool waitForProcess(SQLSession &session, const std::string &id, const std::string &column,
                    const std::string &expected, std::string &statement)
{
    const SQLAdminSupport &admin = session.admin();
    // Fifty attempts with 100 ms pauses give the session at least 5 seconds to reach the expected
    // state. A failed listing only uses up an attempt.
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto listed = session.execute(*adminStatement(admin, AdminKind::processes), 20000);
        if (listed && cellOf(*listed, *admin.processIDColumn, id, column) == expected) {
            // Read from the same result as the matched state, so both describe one moment.
            // `statement` stays untouched when the wait fails.
            statement = cellOf(*listed, *admin.processIDColumn, id, "istruzione").value_or("");
            return true;
        }
        QTest::qWait(100);
    }
    return false;
}

// Uses EXPECT throughout, so one failing page is reported by name and the remaining ones still
// run.
void runEveryPage(SQLSession &session, std::size_t expectedPages)
{
    const std::vector<AdminKind> kinds = availableAdminKinds(session.admin());
    EXPECT_EQ(kinds.size(), expectedPages);
    for (AdminKind kind : kinds) {
        auto result = session.execute(*adminStatement(session.admin(), kind), 20000);
        EXPECT_TRUE(result.hasValue()) << rawValue(kind) << ": " << (result ? std::string() : result.error().text().description);
    }
}

} // namespace

TEST(AdminPages, KindsAndTitles)
{
    for (AdminKind kind : allAdminKinds)
        EXPECT_EQ(adminKindFromRawValue(rawValue(kind)), kind);
    // Raw values match exactly: a capital letter or an empty name gives no page.
    EXPECT_FALSE(adminKindFromRawValue("Processes"));
    EXPECT_FALSE(adminKindFromRawValue(""));
    EXPECT_EQ(adminTitle(AdminKind::users), "Utenti e ruoli");
    EXPECT_EQ(adminTitle(AdminKind::status), "Stato server");
}

TEST(AdminPages, PostgreSQLListsALockWaitAndCancelsOnlyIt)
{
    PELMAR_REQUIRE_ENV("PG_PORT");
    auto admin = openSuperuser();
    auto holder = openSuperuser();
    auto waiter = openSuperuser();
    ASSERT_TRUE(admin && holder && waiter);
    // Runs before the table and its lock exist, so no page can end up waiting on them.
    runEveryPage(*admin, allAdminKinds.size());
    const std::string table = uniqueName("adm_lock");
    ASSERT_TRUE(admin->execute("CREATE TABLE \"" + table + "\" (id int)", std::nullopt).hasValue());
    // Has to be read now: once its SELECT blocks, the waiter cannot answer another query.
    const std::string waiterPid = firstText(*waiter, "SELECT pg_backend_pid()");
    // PostgreSQL accepts LOCK TABLE only inside a transaction and keeps the lock until that ends,
    // which is why the cleanup's ROLLBACK frees it.
    ASSERT_TRUE(holder->execute("BEGIN", std::nullopt).hasValue());
    // The only lock mode that conflicts with a plain SELECT; a weaker one would let the waiter
    // through.
    ASSERT_TRUE(holder->execute("LOCK TABLE \"" + table + "\" IN ACCESS EXCLUSIVE MODE", std::nullopt).hasValue());
    // The async policy forces a separate thread. A deferred task would not start before get(), and
    // the lock wait would never appear in the list.
    auto blocked = std::async(std::launch::async, [&] {
        return waiter->execute("SELECT count(*) FROM \"" + table + "\"", std::nullopt);
    });
    // Whatever happens, the lock goes before the waiting statement is awaited.
    Release release{[&] {
        (void)holder->execute("ROLLBACK", std::nullopt);
        (void)admin->execute("DROP TABLE IF EXISTS \"" + table + "\"", std::nullopt);
    }};

    std::string statement;
    ASSERT_TRUE(waitForProcess(*admin, waiterPid, "attesa", "Lock", statement));
    EXPECT_EQ(statement, "SELECT count(*) FROM \"" + table + "\"");

    const SQLAdminSupport &support = admin->admin();
    EXPECT_FALSE(support.cancelProcess("1); SELECT pg_terminate_backend(1"));
    EXPECT_FALSE(support.killProcess(""));
    const std::optional<std::string> cancel = support.cancelProcess(waiterPid);
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(admin->execute(*cancel, 1).hasValue());
    // The bounded wait comes before get(), which would hang if the cancel had no effect. On a
    // timeout the test returns and `release` unblocks the waiter.
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const auto cancelled = blocked.get();
    ASSERT_FALSE(cancelled.hasValue());
    ASSERT_TRUE(cancelled.error().databaseError());
    // A lost connection would fail the statement too, so the code is compared as well.
    EXPECT_EQ(cancelled.error().databaseError()->code, std::optional<std::string>("57014"));
    // The holder keeps its transaction and its lock: cancelling reached only the waiter.
    EXPECT_EQ(firstText(*holder, "SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND mode = "
                                 "'AccessExclusiveLock' AND granted"),
              "1");
    EXPECT_EQ(firstText(*waiter, "SELECT 1"), "1");
}

TEST(AdminPages, MariaDBListsAMetadataLockWaitAndCancelsIt)
{
    PELMAR_REQUIRE_ENV("MYSQL_PORT");
    auto parameters = mysqlSocketParameters("MYSQL_ROOT_USER");
    // The CREATE TABLE below names no database, so the connection needs a default one.
    parameters.database = env("MYSQL_DB");
    auto admin = openMySQL(parameters);
    auto holder = openMySQL(parameters);
    auto waiter = openMySQL(parameters);
    ASSERT_TRUE(admin && holder && waiter);
    runEveryPage(*admin, allAdminKinds.size());
    const std::string table = uniqueName("adm_lock");
    ASSERT_TRUE(admin->execute("CREATE TABLE `" + table + "` (id int)", std::nullopt).hasValue());
    const std::string waiterID = firstText(*waiter, "SELECT CONNECTION_ID()");
    // Needs no transaction: the session holds the lock until UNLOCK TABLES.
    ASSERT_TRUE(holder->execute("LOCK TABLES `" + table + "` WRITE", std::nullopt).hasValue());
    auto blocked = std::async(std::launch::async, [&] {
        return waiter->execute("SELECT COUNT(*) FROM `" + table + "`", std::nullopt);
    });
    // The unlock goes first, because the DROP comes from another session and would itself wait on
    // the holder's lock.
    Release release{[&] {
        (void)holder->execute("UNLOCK TABLES", std::nullopt);
        (void)admin->execute("DROP TABLE IF EXISTS `" + table + "`", std::nullopt);
    }};

    std::string statement;
    ASSERT_TRUE(waitForProcess(*admin, waiterID, "stato", "Waiting for table metadata lock", statement));
    EXPECT_EQ(statement, "SELECT COUNT(*) FROM `" + table + "`");

    const SQLAdminSupport &support = admin->admin();
    EXPECT_FALSE(support.killProcess("1; DROP TABLE `" + table + "`"));
    const std::optional<std::string> cancel = support.cancelProcess(waiterID);
    ASSERT_TRUE(cancel);
    ASSERT_TRUE(admin->execute(*cancel, 1).hasValue());
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(blocked.get().hasValue());
    // KILL QUERY leaves the connection: the waiter runs its next statement.
    EXPECT_EQ(firstText(*waiter, "SELECT 1"), "1");
}

TEST(AdminPages, SQLitePagesRun)
{
    const std::shared_ptr<SQLSession> session = test::memorySQLite();
    ASSERT_TRUE(session);
    const std::vector<AdminKind> kinds = availableAdminKinds(session->admin());
    ASSERT_FALSE(kinds.empty());
    // With no statement for this page, adminStatement gives none; the helpers above dereference
    // its result unchecked and so must only get pages the engine offers.
    EXPECT_FALSE(adminStatement(session->admin(), AdminKind::processes));
    runEveryPage(*session, kinds.size());
}
