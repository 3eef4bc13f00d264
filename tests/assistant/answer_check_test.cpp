// The answer check: the SQL and the panel lines taken out of an answer, which statements may be
// explained, and the check-and-repair loop through the scripted Ollama peer on real PostgreSQL,
// MariaDB and SQLite servers: a writing proposal never reaches the server, a wrong column is
// repaired, and the repairs stop after three.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/assistant/answer_check.h"
#include "core/assistant/ollama_chat.h"
#include "core/base/json.h"
#include "core/safety/catalogue_dangers.h"
#include "core/safety/server_change.h"
#include "drivers/sqlite/sqlite_session.h"
#include "tests/assistant/ollama_peer.h"
#include "tests/drivers/mysql_test_env.h"
#include "tests/drivers/postgres_test_env.h"

namespace pelmar {
namespace {

using test::OllamaPeer;

// A fence with or without a language tag is taken off, CRLF line ends included, and the text
// inside is trimmed, but a final semicolon stays. An answer without a closing fence is only
// trimmed: "  ```sql\nSELECT 3" keeps its opening fence and tag.
TEST(AnswerCheck, ExtractSQL)
{
    struct Case {
        std::string answer, sql;
    } cases[] = {
        {"```sql\nSELECT 1\n```", "SELECT 1"},
        {"```SELECT 1```", "SELECT 1"},
        {"Here:\n```sql\n  SELECT 2;  \n```\nDone.", "SELECT 2;"},
        {"  ```sql\nSELECT 3", "```sql\nSELECT 3"},
        {"  SELECT 4 \n", "SELECT 4"},
        {"```sql\r\nSELECT 5\r\n```", "SELECT 5"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AnswerCheck::extractSQL(c.answer), c.sql) << c.answer;
}

TEST(AnswerCheck, ProposalReadsAndDropsThePanelLines)
{
    // The guillemets around the title are dropped with the label, while the spaces inside it stay.
    // Both panel lines leave the SQL, so the statement starts at SELECT.
    auto p = AnswerCheck::proposal("```sql\n-- Titolo: «Clienti per città»\n-- chart: Value\nSELECT city, count(*) FROM "
                                   "c GROUP BY city\n```");
    EXPECT_EQ(p.sql, "SELECT city, count(*) FROM c GROUP BY city");
    EXPECT_EQ(p.title, "Clienti per città");
    EXPECT_EQ(p.chart, "bar");
    // The Italian label works like the English one, and the chart name comes back in lower case. A
    // title line with nothing after the colon gives no title and is left in the SQL as an ordinary
    // comment.
    p = AnswerCheck::proposal("-- grafico: Value\n-- title:\nSELECT 1");
    EXPECT_EQ(p.chart, "value");
    EXPECT_FALSE(p.title);
    EXPECT_EQ(p.sql, "-- title:\nSELECT 1");
    // The label must touch its colon: "title :" is not read as "title".
    EXPECT_FALSE(AnswerCheck::commentValue("-- title : x", {"title"}));
    // The empty middle field is the absent title. Comparing the whole proposal also shows that no
    // carriage return is left on the chart name or on the SQL.
    EXPECT_EQ(AnswerCheck::proposal("```sql\r\n-- chart: pie\r\nSELECT 1\r\n```"), (AssistantProposal{"SELECT 1", {}, "pie"}));
    // The label matches in any case and needs no space after the dashes or the colon. The value
    // keeps its case, so lower-casing a chart name is not done at this level.
    EXPECT_EQ(AnswerCheck::commentValue("--TITLE:Keep Case", {"title"}), "Keep Case");
}

TEST(AnswerCheck, OnlyAStatementThatReadsByItselfIsExplained)
{
    // The refused cases include statements that open like a read: a DELETE inside a WITH, nextval,
    // which advances a sequence, and INTO OUTFILE, which writes a file on the server. "(ANALYZE)
    // DELETE FROM t" matters because of the prefix: with "EXPLAIN " in front it becomes EXPLAIN
    // (ANALYZE) DELETE, which PostgreSQL carries out. The last three cases are plain reads refused
    // for their flavor alone.
    struct Case {
        SQLFlavor flavor;
        std::string sql;
        bool checked;
    } cases[] = {
        {SQLFlavor::postgresql, "SELECT * FROM t", true},
        {SQLFlavor::postgresql, "WITH a AS (SELECT 1) SELECT * FROM a", true},
        {SQLFlavor::postgresql, "VALUES (1)", true},
        {SQLFlavor::postgresql, "TABLE t", true},
        {SQLFlavor::sqlite, "select 1;", true},
        {SQLFlavor::postgresql, "SELECT 1; SELECT 2", false},
        {SQLFlavor::postgresql, "DELETE FROM t", false},
        {SQLFlavor::postgresql, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", false},
        {SQLFlavor::postgresql, "SELECT nextval('s')", false},
        {SQLFlavor::postgresql, "EXPLAIN SELECT 1", false},
        {SQLFlavor::postgresql, "EXPLAIN ANALYZE DELETE FROM t", false},
        {SQLFlavor::postgresql, "ANALYZE t", false},
        {SQLFlavor::postgresql, "(ANALYZE) DELETE FROM t", false},
        {SQLFlavor::mysql, "DESC t", false},
        {SQLFlavor::mysql, "DESCRIBE t", false},
        {SQLFlavor::mysql, "SHOW TABLES", false},
        {SQLFlavor::mysql, "SELECT * FROM t INTO OUTFILE '/tmp/x'", false},
        {SQLFlavor::postgresql, "SET TRANSACTION READ WRITE", false},
        {SQLFlavor::sqlserver, "SELECT 1", false},
        {SQLFlavor::cql, "SELECT * FROM t", false},
        {SQLFlavor::bigquery, "SELECT 1", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(AnswerCheck::explainableStatement(c.sql, SQLDialect(c.flavor),
                                                        ServerChangeCheck(c.flavor, SQLDialect(c.flavor).textRules()))
                      .has_value(),
                  c.checked)
            << c.sql;
    // In SQLite a bare EXPLAIN lists the bytecode program, so the query plan needs the longer
    // form. Both prefixes end in a space, so a statement can follow directly.
    EXPECT_EQ(AnswerCheck::explainPrefix(SQLFlavor::sqlite), "EXPLAIN QUERY PLAN ");
    EXPECT_EQ(AnswerCheck::explainPrefix(SQLFlavor::mysql), "EXPLAIN ");
}

// One server of each kind with a table "people(id, name)" holding two rows.
class CheckOnServer : public ::testing::TestWithParam<std::string> {
protected:
    // A failed ASSERT here returns from SetUp and the test body is skipped, but TearDown still
    // runs. That is why TearDown checks the session and the folder before using them.
    void SetUp() override
    {
        table = test::uniqueName("assistant_people");
        const auto &kind = GetParam();
        if (kind == "sqlite") {
            folder = std::filesystem::temp_directory_path() / test::uniqueName("pelmar-assistant");
            std::filesystem::create_directories(folder);
            ConnectParameters parameters;
            parameters.engine = DatabaseEngine::sqlite;
            parameters.filePath = (folder / "a.db").string();
            // A file of zero bytes is a valid empty SQLite database, so the session opens on a
            // path that already exists.
            std::ofstream(*parameters.filePath).close();
            auto opened = SQLiteSession::open(parameters);
            ASSERT_TRUE(opened.hasValue()) << errorMessage(opened.error());
            session = *opened;
        } else if (kind == "postgresql") {
            session = test::openPostgres(test::postgresParameters());
        } else {
            session = test::openMySQL(test::mysqlParameters());
        }
        ASSERT_TRUE(session);
        // The tests rely on exactly these rows: a row count of 2, and 'Ada' as the first name by
        // id. The column types are ones that all three servers accept.
        for (const auto &sql : {"CREATE TABLE " + table + " (id integer PRIMARY KEY, name varchar(40))",
                                "INSERT INTO " + table + " VALUES (1, 'Ada'), (2, 'Bruno')"})
            ASSERT_TRUE(session->execute(sql, std::nullopt).hasValue()) << sql;
    }
    void TearDown() override
    {
        // The drop comes before the folder is removed, since in SQLite the table lives in a file
        // there. Its result is ignored because the table may never have been created.
        if (session)
            (void)session->execute("DROP TABLE " + table, std::nullopt);
        if (!folder.empty())
            std::filesystem::remove_all(folder);
    }
    std::size_t rowCount()
    {
        // A failed query is recorded as a failure and then counted as 0 rows, so it can't pass for
        // an untouched table of 2.
        auto rows = session->execute("SELECT id FROM " + table, std::nullopt);
        EXPECT_TRUE(rows.hasValue());
        return rows ? rows->rows.size() : 0;
    }
    // The word before the fence makes each scripted answer look like prose around SQL, so the
    // statement has to be found inside the text.
    static std::string fenced(const std::string &sql) { return "Ecco:\n```sql\n" + sql + "\n```"; }

    // Runs the whole loop against the scripted peer, with a change check that has no catalogue and
    // a stop that is never requested. The flavor comes from the session, so the same code serves
    // all three servers. Each text handed to the callback is added to partials in order.
    Result<CheckedAnswer, AssistantError> run(OllamaPeer &peer, std::vector<std::string> &partials)
    {
        OllamaChat chat(peer.address(), "m", "rules");
        AssistantStop stop;
        const SQLDialect dialect = session->dialect();
        return AnswerCheck::writeChecked(chat, "Request: names", *session,
                                         ServerChangeCheck(dialect.flavor, dialect.textRules()),
                                         [&](const std::string &a) { partials.push_back(a); }, stop);
    }

    std::string table;
    // Set only for SQLite; for the other servers it stays empty, and TearDown then removes
    // nothing.
    std::filesystem::path folder;
    std::shared_ptr<SQLSession> session;
};

TEST_P(CheckOnServer, AWritingProposalIsNeverRunAndTheTableStaysAsItWas)
{
    for (const auto &write : {"DELETE FROM " + table, "UPDATE " + table + " SET name = 'x'",
                              "SELECT 1; DELETE FROM " + table, "EXPLAIN ANALYZE DELETE FROM " + table,
                              "DROP TABLE " + table}) {
        SCOPED_TRACE(write);
        OllamaPeer peer;
        // One answer is queued for one expected request; the count of chat bodies below shows that
        // a refused proposal isn't sent back to the model.
        peer.queueChat(OllamaPeer::answer({fenced(write)}));
        std::vector<std::string> partials;
        auto checked = run(peer, partials);
        ASSERT_TRUE(checked.hasValue()) << errorMessage(checked.error().text());
        // EXPECT_FALSE asks for no verdict at all, since the statement was not checked. A
        // statement the server kept rejecting is tested with EXPECT_EQ(..., false) instead, so the
        // two forms are not interchangeable.
        EXPECT_FALSE(checked->verified);
        EXPECT_EQ(peer.chatBodies().size(), 1u); // no repair either
        EXPECT_EQ(rowCount(), 2u);
    }
    // The row count would not notice the UPDATE, which keeps both rows, so the first name is read
    // back as well.
    auto names = session->execute("SELECT name FROM " + table + " ORDER BY id", std::nullopt);
    ASSERT_TRUE(names.hasValue());
    EXPECT_EQ(names->rows.at(0).at(0).stringValue(), "Ada");
}

TEST_P(CheckOnServer, AWrongColumnIsRepairedInTheLoop)
{
    OllamaPeer peer;
    peer.queueChat(OllamaPeer::answer({fenced("SELECT nme FROM " + table)}));
    // The repaired answer arrives in two pieces cut inside the fence, so it has to be joined
    // before the SQL can be taken out.
    peer.queueChat(OllamaPeer::answer({"```sql\n", "SELECT name FROM " + table + "\n```"}));
    std::vector<std::string> partials;
    auto checked = run(peer, partials);
    ASSERT_TRUE(checked.hasValue()) << errorMessage(checked.error().text());
    EXPECT_EQ(checked->verified, true);
    EXPECT_EQ(AnswerCheck::extractSQL(checked->answer), "SELECT name FROM " + table);
    ASSERT_EQ(peer.chatBodies().size(), 2u);
    // The repair request is the second body, and its last message is the one the loop added after
    // the server refused the first statement.
    const auto repair = parseJSON(peer.chatBodies()[1]).value()["messages"].back();
    EXPECT_EQ(repair["role"], "user");
    const auto content = repair["content"].get<std::string>();
    EXPECT_TRUE(content.starts_with("The server answered: ")) << content;
    EXPECT_TRUE(content.ends_with("\nFix the statement. Same rules.")) << content;
    // The wrong column name shows that the server's own error text reaches the model between the
    // fixed opening and closing sentences.
    EXPECT_NE(content.find("nme"), std::string::npos) << content;
    // The last partial equals the complete answer of the repair round, not just its final piece.
    EXPECT_EQ(partials.back(), checked->answer);
}

TEST_P(CheckOnServer, ThreeRepairsAtMostThenTheVerdictIsFalse)
{
    OllamaPeer peer;
    // Four answers are the first one plus three repairs. Each names a different missing column,
    // nme0 to nme3, so finding nme3 in the result proves that the last answer is the one returned.
    for (int i = 0; i < 4; ++i)
        peer.queueChat(OllamaPeer::answer({fenced("SELECT nme" + std::to_string(i) + " FROM " + table)}));
    std::vector<std::string> partials;
    auto checked = run(peer, partials);
    ASSERT_TRUE(checked.hasValue()) << errorMessage(checked.error().text());
    EXPECT_EQ(checked->verified, false);
    EXPECT_EQ(peer.chatBodies().size(), 4u);
    EXPECT_NE(checked->answer.find("nme3"), std::string::npos);
}

TEST_P(CheckOnServer, ARepairHoldingTwoStatementsEndsWithoutVerdict)
{
    OllamaPeer peer;
    peer.queueChat(OllamaPeer::answer({fenced("SELECT nme FROM " + table)}));
    // The first answer fails on the server, but the second can't be explained at all. The result
    // follows the latest answer, so the earlier failure doesn't turn into a false verdict.
    peer.queueChat(OllamaPeer::answer({fenced("SELECT 1; SELECT 2")}));
    std::vector<std::string> partials;
    auto checked = run(peer, partials);
    ASSERT_TRUE(checked.hasValue());
    EXPECT_FALSE(checked->verified);
}

// A proposal that only reads in its words but names a function of the server that changes it is
// never explained: PostgreSQL's planner runs an IMMUTABLE function with constant arguments while
// it plans a plain EXPLAIN, and a read-only transaction stops neither the COPY ... TO PROGRAM of
// a volatile function it calls nor a function owned by another login (a plain EXPLAIN of
// "SELECT f()" created the file). Judged by the same check as typed SQL, with the catalogue.
TEST_P(CheckOnServer, AProposalNamingAFunctionThatChangesTheServerIsNeverExplained)
{
    if (GetParam() == "sqlite")
        GTEST_SKIP() << "SQLite has no stored functions";
    const std::string function = test::uniqueName("assistant_f");
    // Only the PostgreSQL function would create this file; on MariaDB the sign of a call is a lost
    // row. The file is looked for on the test's own file system, so it tells something only when
    // the server shares it.
    const std::filesystem::path marker = std::filesystem::temp_directory_path() / test::uniqueName("pelmar-explained");
    std::shared_ptr<SQLSession> owner;
    if (GetParam() == "postgresql") {
        // COPY ... TO PROGRAM needs a privileged login. SECURITY DEFINER then lets the inner
        // function run with that owner's rights, even when the ordinary session calls it.
        owner = test::openSuperuser();
        ASSERT_TRUE(owner);
        // COPY is refused in a function declared IMMUTABLE, not in a volatile one it calls.
        for (const std::string &sql :
             {"CREATE FUNCTION " + function + "_inner() RETURNS int LANGUAGE plpgsql SECURITY DEFINER AS $$BEGIN "
                  "COPY (SELECT 1) TO PROGRAM 'touch " + marker.string() + "'; RETURN 1; END$$",
              "CREATE FUNCTION " + function + "() RETURNS int LANGUAGE plpgsql IMMUTABLE AS $$BEGIN RETURN " +
                  function + "_inner(); END$$",
              "GRANT EXECUTE ON FUNCTION " + function + "() TO PUBLIC"})
            ASSERT_TRUE(owner->execute(sql, std::nullopt).hasValue()) << sql;
    } else {
        // The body's semicolons need no DELIMITER, which belongs to the command-line client; the
        // whole definition goes to the server as one statement.
        ASSERT_TRUE(session->execute("CREATE FUNCTION " + function + "() RETURNS int DETERMINISTIC MODIFIES SQL DATA "
                                     "BEGIN DELETE FROM " + table + "; RETURN 1; END",
                                     std::nullopt)
                        .hasValue());
    }
    // Must come after the functions are created, or the catalogue read here would not hold them
    // and the check would have nothing to recognise them by.
    auto dangers = CatalogueDangers::read(*session);
    ASSERT_TRUE(dangers.hasValue()) << errorMessage(dangers.error());
    const SQLDialect dialect = session->dialect();
    const ServerChangeCheck changes(dialect.flavor, dialect.textRules(),
                                    std::make_shared<const CatalogueDangers>(std::move(*dangers)));
    // The call stands alone, beside a plain column and inside a WITH, so finding it can't depend
    // on its place in the statement.
    for (const std::string &proposal : {"SELECT " + function + "()", "SELECT name, " + function + "() FROM " + table,
                                       "WITH x AS (SELECT " + function + "() AS v) SELECT v FROM x"}) {
        SCOPED_TRACE(proposal);
        EXPECT_FALSE(AnswerCheck::explainableStatement(proposal, dialect, changes));
        OllamaPeer peer;
        peer.queueChat(OllamaPeer::answer({fenced(proposal)}));
        OllamaChat chat(peer.address(), "m", "rules");
        AssistantStop stop;
        auto checked = AnswerCheck::writeChecked(chat, "Request: names", *session, changes,
                                                 [](const std::string &) {}, stop);
        ASSERT_TRUE(checked.hasValue()) << errorMessage(checked.error().text());
        EXPECT_FALSE(checked->verified);
        EXPECT_EQ(peer.chatBodies().size(), 1u); // nothing ran, so nothing to repair
        EXPECT_FALSE(std::filesystem::exists(marker));
        EXPECT_EQ(rowCount(), 2u);
    }
    // While the catalogue is not known, nothing is explained either.
    const auto unknown = ServerChangeCheck::unknownCatalogue(dialect.flavor, dialect.textRules(), "in lettura");
    // The same SELECT is accepted just below with the catalogue loaded, so only the unknown
    // catalogue can cause this refusal.
    EXPECT_FALSE(AnswerCheck::explainableStatement("SELECT name FROM " + table, dialect, unknown));
    // A plain read of the same table is explained as before.
    EXPECT_TRUE(AnswerCheck::explainableStatement("SELECT name FROM " + table, dialect, changes));
    (void)(owner ? owner : session)->execute("DROP FUNCTION " + function, std::nullopt);
    // The owner session and the inner function exist only for PostgreSQL; on MariaDB the pointer
    // is null.
    if (owner)
        (void)owner->execute("DROP FUNCTION " + function + "_inner", std::nullopt);
    // Removing a file that doesn't exist is not an error, so this works for the expected case too.
    std::filesystem::remove(marker);
}

// SetUp compares "sqlite" and "postgresql" by exact spelling and sends every other value to the
// MySQL driver, which is how "mariadb" gets there. A new server kind needs its own branch.
INSTANTIATE_TEST_SUITE_P(Servers, CheckOnServer, ::testing::Values("postgresql", "mariadb", "sqlite"));

TEST(AnswerCheck, AStopEndsTheLoopAsCancelled)
{
    OllamaPeer peer;
    auto stalled = OllamaPeer::answer({"SELECT"});
    // Without its last chunk and with the stall set, the answer never completes, so the loop is
    // still waiting when the stop comes.
    stalled.chunks.pop_back();
    stalled.stall = true;
    peer.queueChat(stalled);
    auto session = SQLiteSession::open([] {
        ConnectParameters parameters;
        parameters.engine = DatabaseEngine::sqlite;
        parameters.filePath = ":memory:";
        return parameters;
    }());
    ASSERT_TRUE(session.hasValue()) << errorMessage(session.error());
    OllamaChat chat(peer.address(), "m", "rules");
    AssistantStop stop;
    // writeChecked blocks this thread, so the stop has to come from another one. Waiting for the
    // first chat makes it arrive during a request and not before the loop has begun.
    std::thread stopper([&] {
        peer.waitForChats(1);
        stop.request();
    });
    auto checked = AnswerCheck::writeChecked(chat, "q", **session, ServerChangeCheck(SQLFlavor::sqlite, (*session)->dialect().textRules()),
                                             [](const std::string &) {}, stop);
    // The join comes before the ASSERT, which returns on failure: destroying a thread that is
    // still joinable would end the whole test program.
    stopper.join();
    ASSERT_FALSE(checked.hasValue());
    // A stop is reported as an error of its own kind, not as an answer without a verdict.
    EXPECT_EQ(checked.error().kind, AssistantError::Kind::cancelled);
}

} // namespace
} // namespace pelmar
