// SQLSession::executeReadOnly on PostgreSQL, MariaDB and SQLite: the statement can neither write
// nor change the schema, the session is left outside any transaction and writable, a transaction
// of the user's that the read-only form would end refuses it, and reads from several threads beside atomic units on the
// same session never run inside one another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "drivers/connect/statement_text.h"
#include "tests/support/engine_session_pair.h"
#include "tests/support/temporary_folder.h"

namespace pelmar {
namespace {

std::string engineName(const ::testing::TestParamInfo<DatabaseEngine> &info)
{
    return std::string(rawValue(info.param));
}

struct ReadOnlyStatementTest : ::testing::TestWithParam<DatabaseEngine> {
    test::TemporaryFolder folder;
    std::shared_ptr<SQLSession> session;
    std::string table = "ro" + Uuid::random().text().substr(0, 8);

    void SetUp() override
    {
        session = test::openEngineSessionPair(GetParam(), folder.path / "ro.db").session;
        ASSERT_TRUE(session);
        exec("CREATE TABLE " + quoted() + " (id INTEGER PRIMARY KEY, n INTEGER)");
        exec("INSERT INTO " + quoted() + " (id, n) VALUES (1, 0), (2, 0), (3, 0)");
    }
    void TearDown() override
    {
        if (session)
            (void)session->execute("DROP TABLE IF EXISTS " + quoted(), std::nullopt);
    }

    std::string quoted() const { return session->dialect().quoteIdentifier(table); }
    void exec(const std::string &sql)
    {
        auto done = session->execute(sql, std::nullopt);
        ASSERT_TRUE(done) << sql << ": " << errorMessage(done.error());
    }
    std::string sum()
    {
        auto result = session->execute("SELECT SUM(n) FROM " + quoted(), std::nullopt);
        return result && !result->rows.empty() ? result->rows[0][0].stringValue().value_or("NULL") : "<error>";
    }
};

TEST_P(ReadOnlyStatementTest, WritesAreRefusedAndTheSessionIsLeftAsItWas)
{
    // Besides plain writes, texts that first lift the guard, or end its transaction, then write.
    const std::string update = "UPDATE " + quoted() + " SET n = 1";
    const std::string lift =
        GetParam() == DatabaseEngine::sqlite ? "PRAGMA query_only = 0" : "SET TRANSACTION READ WRITE";
    // DDL too, which MariaDB's read-only transaction alone lets through (it commits implicitly).
    const std::string made = session->dialect().quoteIdentifier(table + "_made");
    for (const std::string &write :
         {update, "DELETE FROM " + quoted(), "INSERT INTO " + quoted() + " (id, n) VALUES (9, 9)", lift + "; " + update,
          "COMMIT; " + update, "ROLLBACK; " + update, "CREATE TABLE " + made + " (id INTEGER)",
          "ALTER TABLE " + quoted() + " ADD COLUMN extra INTEGER", "DROP TABLE " + quoted(),
          "TRUNCATE TABLE " + quoted(), "CREATE INDEX " + made + " ON " + quoted() + " (n)"}) {
        SCOPED_TRACE(write);
        EXPECT_FALSE(session->executeReadOnly(write, 0));
        EXPECT_FALSE(session->isInTransaction().value_or(true));
    }
    auto columns = session->execute("SELECT * FROM " + quoted(), std::nullopt);
    ASSERT_TRUE(columns) << "the table is still there";
    EXPECT_EQ(columns->columns.size(), 2u) << "with no column added";
    EXPECT_FALSE(session->execute("SELECT * FROM " + made, std::nullopt)) << "no table made";
    auto capped = session->executeReadOnly("SELECT id FROM " + quoted() + " ORDER BY id", 2);
    ASSERT_TRUE(capped) << errorMessage(capped.error());
    EXPECT_EQ(capped->rows.size(), 2u);
    EXPECT_TRUE(capped->isTruncated);
    EXPECT_EQ(sum(), "0");
    exec("UPDATE " + quoted() + " SET n = 1 WHERE id = 1");
    EXPECT_EQ(sum(), "1");

    // Ending the user's transaction would commit or lose its work: refused, the transaction stays.
    if (GetParam() != DatabaseEngine::sqlite) {
        exec(GetParam() == DatabaseEngine::postgresql ? "BEGIN" : "START TRANSACTION");
        exec("UPDATE " + quoted() + " SET n = 2 WHERE id = 2");
        auto refused = session->executeReadOnly("SELECT 1", 1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(errorMessage(refused.error()), readInOpenTransactionText);
        EXPECT_EQ(session->isInTransaction(), std::optional<bool>(true));
        exec("ROLLBACK");
        EXPECT_EQ(sum(), "1");
    }
}

// Reads with a write in them from three threads while a fourth applies atomic units: every unit
// commits (none runs inside a read's read-only form) and no read writes.
TEST_P(ReadOnlyStatementTest, ReadsAndAtomicUnitsFromManyThreadsStayApart)
{
    std::atomic<int> unitFailures = 0;
    std::atomic<int> readsThatWrote = 0;
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r)
        readers.emplace_back([&] {
            for (int i = 0; i < 30; ++i) {
                if (session->executeReadOnly("UPDATE " + quoted() + " SET n = n + 100 WHERE id = 3", 0))
                    ++readsThatWrote;
                (void)session->executeReadOnly("SELECT COUNT(*) FROM " + quoted(), 1);
            }
        });
    for (int i = 0; i < 30; ++i)
        if (!session->executeAtomically({"UPDATE " + quoted() + " SET n = n + 1 WHERE id = 1"}, {}))
            ++unitFailures;
    for (std::thread &reader : readers)
        reader.join();
    EXPECT_EQ(unitFailures.load(), 0);
    EXPECT_EQ(readsThatWrote.load(), 0);
    EXPECT_EQ(sum(), "30");
    EXPECT_FALSE(session->isInTransaction().value_or(true));
    exec("UPDATE " + quoted() + " SET n = 0");
}

INSTANTIATE_TEST_SUITE_P(Engines, ReadOnlyStatementTest,
                         ::testing::Values(DatabaseEngine::postgresql, DatabaseEngine::mariadb, DatabaseEngine::sqlite),
                         engineName);

} // namespace
} // namespace pelmar
