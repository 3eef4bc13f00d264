// StatementSafety: writes, dangers, targets and verbs per flavour, including statements that hide
// writes behind a reading first word and keywords hidden in comments, strings and quotes.
#include <gtest/gtest.h>

#include "core/safety/statement_safety.h"

namespace pelmar {
namespace {

using D = StatementSafety::Danger;
using F = SQLFlavor;

// One statement and all the answers expected for it under the default text rules. Schema and table
// come last with defaults, but leaving out the table is itself an expectation: check then requires
// that no target is reported. "DELETE t" on SQL Server, for instance, expects a danger and no
// target.
struct Case {
    F flavor;
    std::string sql;
    // Separate from the danger: "DROP VIEW v" is a write without a danger. Text that cannot be
    // recognised counts as a write, as "" and "(SELECT 1)" show, so an unknown form is not taken
    // for a read.
    bool write;
    // No value means that no danger may be reported; it does not mean that the answer is left
    // unchecked.
    std::optional<D> danger;
    // The first word in capitals, even when the write stands further on: "WITH x AS (SELECT 1)
    // DELETE FROM t" gives WITH although the danger comes from the DELETE. It is empty when the
    // text does not begin with a word.
    std::string verb;
    // Compared only when the row also names a table; with a table and no schema, the target must
    // have no schema either.
    std::optional<std::string> schema = std::nullopt;
    std::optional<std::string> table = std::nullopt;
};

// Builds one StatementSafety and compares its answers with the row. It takes no text rules, so
// statements whose reading depends on the server's settings or version are tested by loops of
// their own further down.
void check(const Case &c)
{
    SCOPED_TRACE(std::string(rawValue(c.flavor)) + ": " + c.sql);
    // The view points into c.sql, and c outlives this object.
    const StatementSafety safety(std::string_view(c.sql), c.flavor);
    EXPECT_EQ(safety.isWrite(), c.write);
    EXPECT_EQ(safety.danger(), c.danger);
    EXPECT_EQ(safety.verb(), c.verb);
    // ASSERT_TRUE leaves check at once but not the test that called it, so a missing target ends
    // this row and the remaining rows still run.
    if (c.table) {
        ASSERT_TRUE(safety.target().has_value());
    }
    const auto &target = safety.target();
    // Covers the opposite case from the assertion above: a target reported for a row that expects
    // none.
    EXPECT_EQ(target.has_value(), c.table.has_value());
    // Both sides have to be tested, because an unexpected target fails the expectation above
    // without leaving the function, and c.table would then be read while empty.
    if (target && c.table) {
        EXPECT_EQ(target->name, *c.table);
        EXPECT_EQ(target->schema, c.schema);
        // A target is expected only where a table is written, so the kind is fixed here instead of
        // being repeated in the rows.
        EXPECT_EQ(target->kind, DBObjectKind::table);
    }
}

TEST(StatementSafety, JudgesSingleStatements)
{
    // Only a WHERE of the write itself limits it: in "UPDATE t SET a = (SELECT b FROM u WHERE u.id
    // = 1)" the WHERE belongs to the subquery and the danger stays. Target names are expected
    // without their quotes and with doubled quotes halved, so [t]]x] gives t]x. A function counts
    // only when it is called: nextval('s') writes, a column named nextval does not. In ALTER
    // TABLE, "DROP c" loses a column, while "DROP CONSTRAINT k" and "DROP NOT NULL" lose no data.
    const Case cases[] = {
        {F::postgresql, "UPDATE t SET a = 1", true, D::updateWithoutWhere, "UPDATE", std::nullopt, "t"},
        {F::postgresql, "update t set a = 1 where id = 2", true, std::nullopt, "UPDATE"},
        {F::postgresql, "UPDATE \"we\"\"ird\" SET a = 1", true, D::updateWithoutWhere, "UPDATE", std::nullopt,
         "we\"ird"},
        {F::mysql, "UPDATE LOW_PRIORITY IGNORE `a``b`.`c` SET x = 1", true, D::updateWithoutWhere, "UPDATE", "a`b",
         "c"},
        {F::sqlserver, "UPDATE [dbo].[t]]x] SET a = 1", true, D::updateWithoutWhere, "UPDATE", "dbo", "t]x"},
        {F::postgresql, "DELETE FROM public.orders", true, D::deleteWithoutWhere, "DELETE", "public", "orders"},
        {F::postgresql, "DELETE FROM ONLY orders", true, D::deleteWithoutWhere, "DELETE", std::nullopt, "orders"},
        {F::sqlserver, "DELETE t", true, D::deleteWithoutWhere, "DELETE"},
        {F::postgresql, "DELETE FROM t WHERE id IN (SELECT id FROM u)", true, std::nullopt, "DELETE"},
        {F::postgresql, "UPDATE t SET a = (SELECT b FROM u WHERE u.id = 1)", true, D::updateWithoutWhere, "UPDATE",
         std::nullopt, "t"},
        {F::postgresql, "TRUNCATE TABLE ONLY s.t WHERE", true, D::truncate, "TRUNCATE", "s", "t"},
        {F::postgresql, "WITH d AS (DELETE FROM t RETURNING *) SELECT * FROM d", true, D::deleteWithoutWhere, "WITH",
         std::nullopt, "t"},
        {F::postgresql, "WITH x AS (SELECT 1) DELETE FROM t", true, D::deleteWithoutWhere, "WITH", std::nullopt, "t"},
        {F::postgresql, "WITH x AS (SELECT 1) SELECT * FROM x", false, std::nullopt, "WITH"},
        {F::mysql, "SELECT a INTO @v FROM t", false, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT * INTO copy_t FROM t", true, std::nullopt, "SELECT"},
        {F::mysql, "SELECT * FROM t INTO OUTFILE '/tmp/x'", true, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT 1 INTO", false, std::nullopt, "SELECT"},
        {F::sqlite, "PRAGMA foreign_keys", false, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA foreign_keys = ON", true, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA journal_mode(WAL)", true, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA main.journal_mode(WAL)", true, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA table_info(t)", false, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA main.index_list('t')", false, std::nullopt, "PRAGMA"},
        {F::sqlite, "PRAGMA optimize", true, std::nullopt, "PRAGMA"},
        {F::postgresql, "EXPLAIN SELECT 1", false, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN ANALYZE SELECT 1", false, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN ANALYZE DELETE FROM t", true, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN (ANALYZE) CREATE TABLE x AS SELECT 1", true, std::nullopt, "EXPLAIN"},
        {F::postgresql, "SELECT pg_terminate_backend(42)", true, D::serverAction, "SELECT"},
        {F::postgresql, "COPY (SELECT 1) TO PROGRAM 'touch /tmp/x'", true, D::serverAction, "COPY"},
        {F::postgresql, "COPY t FROM '/etc/passwd'", true, D::serverAction, "COPY"},
        {F::postgresql, "COPY t TO STDOUT", true, std::nullopt, "COPY"},
        {F::postgresql, "COPY t FROM STDIN", true, std::nullopt, "COPY"},
        {F::postgresql, "SELECT nextval('s')", true, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT pg_catalog.SETVAL('s', 1)", true, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT \"nextval\"('s')", true, std::nullopt, "SELECT"},
        {F::mysql, "SELECT GET_LOCK('x', 1)", true, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT nextval FROM t", false, std::nullopt, "SELECT"},
        {F::postgresql, "SET TRANSACTION READ WRITE", true, std::nullopt, "SET"},
        {F::postgresql, "SET default_transaction_read_only = off", true, std::nullopt, "SET"},
        {F::postgresql, "RESET ALL", true, std::nullopt, "RESET"},
        {F::postgresql, "DISCARD ALL", true, std::nullopt, "DISCARD"},
        {F::postgresql, "SET search_path = x", false, std::nullopt, "SET"},
        {F::postgresql, "SET search_path = global", false, std::nullopt, "SET"},
        {F::postgresql, "DROP TABLE IF EXISTS t", true, D::drop, "DROP"},
        {F::cql, "DROP KEYSPACE k", true, D::drop, "DROP"},
        {F::postgresql, "DROP VIEW v", true, std::nullopt, "DROP"},
        {F::postgresql, "ALTER TABLE t DROP COLUMN c", true, D::dropColumn, "ALTER"},
        {F::postgresql, "ALTER TABLE t DROP c", true, D::dropColumn, "ALTER"},
        {F::postgresql, "ALTER TABLE t DROP \"c\"", true, D::dropColumn, "ALTER"},
        {F::postgresql, "ALTER TABLE t DROP CONSTRAINT k", true, std::nullopt, "ALTER"},
        {F::postgresql, "ALTER TABLE t ALTER COLUMN c DROP NOT NULL", true, std::nullopt, "ALTER"},
        {F::postgresql, "(SELECT 1)", true, std::nullopt, ""},
        {F::postgresql, "", true, std::nullopt, ""},
        {F::postgresql, "-- DROP TABLE t\nSELECT 1", false, std::nullopt, "SELECT"},
        {F::postgresql, "/* DELETE FROM t */ SELECT 'DELETE FROM t', \"DELETE\" FROM x", false, std::nullopt, "SELECT"},
        {F::mysql, "SELECT \"UPDATE t SET a = 1\" # DROP TABLE t", false, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT $$; DELETE FROM t$$", false, std::nullopt, "SELECT"},
        {F::postgresql, "VACUUM", true, std::nullopt, "VACUUM"},
        {F::postgresql, "SHOW ALL", false, std::nullopt, "SHOW"},
        {F::postgresql, "SELECT * FROM t FOR UPDATE", false, std::nullopt, "SELECT"},
        {F::postgresql, "BEGIN", false, std::nullopt, "BEGIN"},
        {F::postgresql, "BEGIN ISOLATION LEVEL SERIALIZABLE", false, std::nullopt, "BEGIN"},
        {F::postgresql, "START TRANSACTION READ WRITE", true, std::nullopt, "START"},
    };
    // The trace set inside check ends with each call, so a failure carries the text of its own row
    // alone.
    for (const Case &c : cases)
        check(c);
}

// Forms that a reading first word must not hide.
// Statements that reach every row of a table although they do not look like it: a
// data-modifying common table expression (it runs in full whatever the main statement reads of
// it) and a WHERE that holds for every row.
TEST(StatementSafety, NamesWholeTableChangesHiddenInTheStatement)
{
    // The condition is worked out with its operators. In "id = 4 OR 1 = 1" the second branch holds
    // for every row, so the whole does; in "id = 4 AND true" the result still depends on id and
    // there is no danger. "WHERE 0" and "1 = 2" reach no row, yet the statements remain writes. A
    // LIMIT does not soften the answer: "WHERE 1 ORDER BY id LIMIT 10" is still deleteEveryRow.
    const Case cases[] = {
        {F::postgresql, "WITH d AS (DELETE FROM public.nopk RETURNING *) SELECT count(*) FROM d", true,
         D::deleteWithoutWhere, "WITH", "public", "nopk"},
        {F::postgresql, "WITH u AS MATERIALIZED (UPDATE s.t SET a = 1 RETURNING id), v AS (SELECT 1) SELECT * FROM u",
         true, D::updateWithoutWhere, "WITH", "s", "t"},
        {F::postgresql, "WITH a AS (SELECT 1), d AS (DELETE FROM t WHERE true RETURNING *) SELECT * FROM d", true,
         D::deleteEveryRow, "WITH", std::nullopt, "t"},
        {F::postgresql, "WITH d AS (DELETE FROM t WHERE id = 3 RETURNING *) SELECT * FROM d", true, std::nullopt,
         "WITH"},
        {F::postgresql, "WITH x AS (SELECT * FROM t WHERE (a) IN (SELECT 1)) SELECT * FROM x", false, std::nullopt,
         "WITH"},
        {F::postgresql, "DELETE FROM nopk WHERE true", true, D::deleteEveryRow, "DELETE", std::nullopt, "nopk"},
        {F::postgresql, "delete from t where (TRUE)", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
        {F::mysql, "DELETE FROM t WHERE 1 ORDER BY id LIMIT 10", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
        {F::mysql, "UPDATE t SET a = 2 WHERE 1 = 1", true, D::updateEveryRow, "UPDATE", std::nullopt, "t"},
        {F::postgresql, "UPDATE t SET a = 2 WHERE 'x' = 'x' RETURNING *", true, D::updateEveryRow, "UPDATE",
         std::nullopt, "t"},
        {F::postgresql, "UPDATE t SET a = 2 WHERE id = 4 OR 1 = 1", true, D::updateEveryRow, "UPDATE", std::nullopt,
         "t"},
        {F::postgresql, "UPDATE t SET a = 2 WHERE NOT false AND (2 >= 2)", true, D::updateEveryRow, "UPDATE",
         std::nullopt, "t"},
        {F::postgresql, "UPDATE t SET a = 2 WHERE id = 4 AND true", true, std::nullopt, "UPDATE"},
        {F::postgresql, "DELETE FROM t WHERE 1 = 2", true, std::nullopt, "DELETE"},
        // A column compared with itself holds wherever it is not null.
        {F::postgresql, "DELETE FROM t WHERE a = a", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
        {F::mysql, "DELETE FROM t WHERE 0", true, std::nullopt, "DELETE"},
        {F::postgresql, "DELETE FROM t WHERE (1 = 1) AND (id = 2)", true, std::nullopt, "DELETE"},
        // PostgreSQL reads the string as the boolean it spells: no column, so every row.
        {F::postgresql, "DELETE FROM t WHERE 'true'", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
    };
    for (const Case &c : cases)
        check(c);
    // The message is compared word for word, since it is shown text and not a code. A condition
    // that is always true has wording of its own, so a change of it must be made here too.
    EXPECT_EQ(StatementSafety("DELETE FROM t WHERE true", F::postgresql).dangerMessage(),
              "DELETE con una condizione sempre vera: elimina tutte le righe della tabella.");
}

// A condition is judged by what it is made of, not by its spelling: one that names no column of
// the target holds for every row or for none, and only one shown false or null spares the rows.
// An OR with such a branch reaches every row; so does a MERGE whose ON names no target column.
TEST(StatementSafety, ConditionsThatNameNoColumnOfTheTargetReachEveryRow)
{
    // Holds a bare condition, so that the same one can be put behind a DELETE and an UPDATE below.
    struct Row {
        const char *condition;
        // True expects a danger, false expects none; which danger it is depends on the statement
        // and is not compared.
        bool everyRow;
    };
    // The target is table t under the alias x, so t.id, x.id and a bare id are its columns, while
    // o.flag is not and cannot choose among its rows. A value that cannot be worked out, such as
    // random() < 2 or :p = 1, counts as reaching every row. Null does not: "1 = NULL" is null and
    // selects nothing, whereas "NULL IS NULL" is true. Inside EXISTS a bare x belongs to the
    // subquery's own table, but x.id reaches out to the target and ties the condition to its rows.
    const Row rows[] = {
        {"2>1", true},
        {"1<>0", true},
        {"1 != 0", true},
        {"1 IN (1)", true},
        {"1 IN (2, 3, 1)", true},
        {"1 BETWEEN 0 AND 2", true},
        {"NOT NOT TRUE", true},
        {"1 = 1.0", true},
        {"TRUE IS TRUE", true},
        {"NULL IS NULL", true},
        {"EXISTS (SELECT 1)", true},
        {"EXISTS (SELECT 1 FROM other WHERE x = 1)", true},
        {"1+1=2", true},
        {"-1 < 0", true},
        {"id = 1 OR 2>1", true},
        {"(id = 1) OR (NOT (1 = 0))", true},
        {"random() < 2", true},
        {"CURRENT_DATE > DATE '2000-01-01'", true},
        {"'a' = 'a' AND 3 > 2", true},
        {"o.flag = 1", true},
        {":p = 1", true},
        // Shown false or null: no row.
        {"1 = 0", false},
        {"1 > 2", false},
        {"NULL", false},
        {"1 = NULL", false},
        {"NOT TRUE", false},
        {"1 NOT IN (1)", false},
        {"5 BETWEEN 0 AND 2", false},
        {"FALSE AND 2 > 1", false},
        {"1 = 0 OR NULL", false},
        {"TRUE IS FALSE", false},
        // Conditions on the target's columns.
        {"id = 1", false},
        {"t.id > 0", false},
        {"x.id > 0", false},
        {"\"id\" IS NOT NULL", false},
        {"id = 1 AND 2 > 1", false},
        {"id IN (SELECT id FROM other)", false},
        {"EXISTS (SELECT 1 FROM other o WHERE o.t_id = t.id)", false},
        {"EXISTS (SELECT 1 FROM other o WHERE o.t_id = x.id)", false},
        {"id BETWEEN 1 AND 3", false},
        {"lower(name) = 'a'", false},
        {"CAST(id AS text) = '1'", false},
    };
    // Each condition runs behind both statements, which give the target its alias once with AS and
    // once without, so both spellings have to be recognised before x.id can count as a column of
    // t.
    for (const Row &row : rows)
        for (const char *statement : {"DELETE FROM t AS x WHERE ", "UPDATE t x SET a = 1 WHERE "}) {
            // The string has to outlive the StatementSafety below, which is built from a view of
            // it.
            const std::string sql = std::string(statement) + row.condition;
            SCOPED_TRACE(sql);
            const StatementSafety safety(std::string_view(sql), F::postgresql);
            // Holds for the harmless conditions as well: a DELETE that matches no row is still a
            // write.
            EXPECT_TRUE(safety.isWrite());
            // Only the presence of a danger is compared, because the DELETE and the UPDATE behind
            // the same condition report different kinds.
            EXPECT_EQ(safety.danger().has_value(), row.everyRow);
            if (row.everyRow) {
                // Guards the access on the next line. Unlike the assertion in check, this one
                // stands in the test body itself, so a failure here ends the whole test and skips
                // the remaining rows.
                ASSERT_TRUE(safety.target());
                // The target is the table's own name, not the alias x that the condition may use.
                EXPECT_EQ(safety.target()->name, "t");
            }
        }

    // For a MERGE the clause matters as much as the ON. "ON true WHEN MATCHED THEN DELETE" reaches
    // every row, the same ON with only an INSERT changes no existing row, and "WHEN MATCHED AND
    // t.k = 3" narrows the rows again. NOT MATCHED BY SOURCE is a danger although its ON names
    // t.k, because it acts on the rows for which that comparison found nothing. In MySQL "1 || 0"
    // is a logical OR and therefore true, and "1 <=> 1" is an equality that also accepts nulls.
    const Case cases[] = {
        {F::postgresql, "MERGE INTO t USING (SELECT 1) s ON true WHEN MATCHED THEN DELETE", true, D::deleteEveryRow,
         "MERGE", std::nullopt, "t"},
        {F::postgresql, "MERGE INTO t USING (SELECT 1 AS k) s ON 1 = 1 WHEN MATCHED THEN UPDATE SET a = 1", true,
         D::updateEveryRow, "MERGE", std::nullopt, "t"},
        {F::postgresql, "MERGE INTO s.t AS d USING src ON src.k = 5 WHEN MATCHED THEN DELETE", true, D::deleteEveryRow,
         "MERGE", "s", "t"},
        {F::postgresql, "MERGE INTO t d USING src ON d.k = src.k WHEN MATCHED THEN DELETE", true, std::nullopt,
         "MERGE"},
        {F::postgresql, "MERGE INTO t USING src ON true WHEN NOT MATCHED THEN INSERT VALUES (1)", true, std::nullopt,
         "MERGE"},
        {F::postgresql, "MERGE INTO t USING src ON true WHEN MATCHED AND t.k = 3 THEN DELETE", true, std::nullopt,
         "MERGE"},
        {F::postgresql, "MERGE INTO t USING src ON t.k = src.k WHEN NOT MATCHED BY SOURCE THEN DELETE", true,
         D::deleteEveryRow, "MERGE", std::nullopt, "t"},
        {F::sqlserver, "MERGE t AS d USING src AS s ON 1 = 1 WHEN MATCHED THEN DELETE;", true, D::deleteEveryRow,
         "MERGE", std::nullopt, "t"},
        // Writable common table expressions are judged as the statements they are.
        {F::postgresql, "WITH d AS (DELETE FROM t WHERE 2 > 1 RETURNING *) SELECT count(*) FROM d", true,
         D::deleteEveryRow, "WITH", std::nullopt, "t"},
        {F::postgresql, "WITH u AS (UPDATE t SET a = 1 WHERE EXISTS (SELECT 1) RETURNING *) SELECT 1", true,
         D::updateEveryRow, "WITH", std::nullopt, "t"},
        {F::postgresql, "WITH m AS (MERGE INTO t USING src ON true WHEN MATCHED THEN DELETE RETURNING *) SELECT 1",
         true, D::deleteEveryRow, "WITH", std::nullopt, "t"},
        {F::postgresql, "DELETE FROM t USING other o WHERE o.flag = 1", true, D::deleteEveryRow, "DELETE", std::nullopt,
         "t"},
        {F::mysql, "DELETE FROM t WHERE 1 BETWEEN 0 AND 2", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
        {F::mysql, "UPDATE t SET a = 1 WHERE 1 <=> 1", true, D::updateEveryRow, "UPDATE", std::nullopt, "t"},
        {F::mysql, "DELETE FROM t WHERE 1 || 0", true, D::deleteEveryRow, "DELETE", std::nullopt, "t"},
    };
    for (const Case &c : cases)
        check(c);

    // Nesting deeper than the evaluator follows is unknown, so every row; so are NOTs past a bound.
    const std::string deep =
        "DELETE FROM t WHERE NOT (1 + " + std::string(5000, '(') + "1" + std::string(5000, ')') + " = 2)";
    // Worked out in full, 1 + 1 = 2 is true and its NOT is false, which would spare all rows. The
    // danger can thus only come from the depth being treated as unknown, and the 5000 parentheses
    // have to stay beyond the depth that the evaluator follows.
    EXPECT_EQ(StatementSafety(std::string_view(deep), F::postgresql).danger(), D::deleteEveryRow);
    // Builds a chain whose exact value differs from the expected answer: an even number of NOTs
    // around the false "1 = 0" is false again, so a full evaluation would report no danger.
    std::string nots = "DELETE FROM t WHERE ";
    // The count has to stay even for that reason; with an odd one the condition would really be
    // true and the test would pass without reaching the bound.
    for (int i = 0; i < 5000; ++i)
        nots += "NOT (";
    // One closing parenthesis for each NOT ( added above, so that the text is balanced and the
    // depth alone decides the answer.
    nots += "1 = 0" + std::string(5000, ')');
    // Giving up has to lean towards the danger: a condition that is not followed to its end must
    // not be reported as sparing the rows.
    EXPECT_EQ(StatementSafety(std::string_view(nots), F::postgresql).danger(), D::deleteEveryRow);
    // Parentheses alone are no nesting: NOT (((1 = 1))) is false.
    const std::string wrapped = "DELETE FROM t WHERE NOT " + std::string(5000, '(') + "1 = 1" + std::string(5000, ')');
    // As many parentheses as in the first text, but here they wrap a whole comparison and not an
    // operand inside it. They must be peeled off without using up the depth, otherwise this
    // condition would become unknown and be reported as a danger.
    EXPECT_EQ(StatementSafety(std::string_view(wrapped), F::postgresql).danger(), std::nullopt);
}

// Most of these rows expect a write and no danger. They look for statements whose first word
// suggests a read or a harmless setting, where a wrong answer would let a change through a
// read-only connection.
TEST(StatementSafety, ClosesReadOnlyHoles)
{
    const Case cases[] = {
        // MySQL SET forms that change the server or other users.
        {F::mysql, "SET GLOBAL max_connections = 1", true, std::nullopt, "SET"},
        {F::mysql, "set persist max_connections = 1", true, std::nullopt, "SET"},
        {F::mysql, "SET PERSIST_ONLY back_log = 1", true, std::nullopt, "SET"},
        {F::mysql, "SET @@global.max_connections = 1", true, std::nullopt, "SET"},
        {F::mysql, "SET @@persist.max_connections = 1", true, std::nullopt, "SET"},
        {F::mysql, "SET sql_mode = '', GLOBAL max_connections = 1", true, std::nullopt, "SET"},
        {F::mysql, "SET PASSWORD FOR 'bob'@'%' = 'x'", true, std::nullopt, "SET"},
        {F::mysql, "SET PASSWORD = 'x'", true, std::nullopt, "SET"},
        {F::mysql, "SET DEFAULT ROLE r TO bob", true, std::nullopt, "SET"},
        {F::mysql, "SET STATEMENT max_statement_time = 1 FOR DELETE FROM t", true, D::deleteWithoutWhere, "SET",
         std::nullopt, "t"},
        {F::mysql, "SET STATEMENT max_statement_time = 1 FOR SELECT 1", false, std::nullopt, "SET"},
        {F::mysql, "SET SESSION sql_mode = 'ANSI'", false, std::nullopt, "SET"},
        {F::mysql, "SET @v = 'GLOBAL'", false, std::nullopt, "SET"},
        {F::mysql, "SET @global = 1, @persist = 2", false, std::nullopt, "SET"},
        {F::mysql, "SET NAMES utf8mb4", false, std::nullopt, "SET"},
        {F::mysql, "SET a = DEFAULT", false, std::nullopt, "SET"},
        // EXPLAIN ANALYZE runs what it explains.
        {F::postgresql, "EXPLAIN ANALYZE SELECT * INTO t2 FROM t", true, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN (ANALYZE, BUFFERS) EXECUTE prepared_delete(1)", true, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN ANALYZE VERBOSE SELECT nextval('s')", true, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN ANALYZE VERBOSE SELECT * FROM t", false, std::nullopt, "EXPLAIN"},
        {F::postgresql, "EXPLAIN EXECUTE prepared_delete(1)", false, std::nullopt, "EXPLAIN"},
        // MySQL runs the text of executable comments.
        {F::mysql, "SELECT * FROM t /*!50000 INTO OUTFILE '/tmp/x' */", true, std::nullopt, "SELECT"},
        {F::mysql, "/*M!100100 DELETE FROM t */", true, D::deleteWithoutWhere, "DELETE", std::nullopt, "t"},
        {F::mysql, "SELECT 1 /*! , GET_LOCK('x', 1) */", true, std::nullopt, "SELECT"},
        {F::mysql, "SELECT 1 /* ! DELETE FROM t */", false, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT 1 /*! DELETE FROM t */", false, std::nullopt, "SELECT"},
        // SQL Server batches without semicolons and BEGIN ... END blocks.
        {F::sqlserver, "SELECT 1 DELETE FROM t", true, D::deleteWithoutWhere, "SELECT", std::nullopt, "t"},
        {F::sqlserver, "SELECT 1 SELECT 2", false, std::nullopt, "SELECT"},
        {F::sqlserver, "BEGIN UPDATE t SET a = 1 END", true, D::updateWithoutWhere, "BEGIN", std::nullopt, "t"},
        {F::sqlserver, "BEGIN TRAN UPDATE t SET a = 1 WHERE id = 2 COMMIT", true, std::nullopt, "BEGIN"},
        {F::sqlserver, "BEGIN TRY SELECT 1 END TRY BEGIN CATCH SELECT 2 END CATCH", false, std::nullopt, "BEGIN"},
        {F::sqlserver, "DECLARE @x INT SELECT @x = 1 EXEC sp_x", true, std::nullopt, "DECLARE"},
        {F::sqlserver, "DELETE FROM t SELECT 1 WHERE 1 = 1", true, D::deleteWithoutWhere, "DELETE", std::nullopt, "t"},
        {F::sqlserver, "SELECT 1 DROP TABLE t", true, D::drop, "SELECT"},
        {F::sqlserver, "IF 1 = 1 SELECT 1 ELSE TRUNCATE TABLE dbo.t", true, D::truncate, "IF", "dbo", "t"},
        // Statements inside one statement are not separate statements.
        {F::sqlserver, "UPDATE t SET a = CASE WHEN b = 1 THEN 1 ELSE 2 END WHERE id = 1", true, std::nullopt, "UPDATE"},
        {F::sqlserver, "SELECT REPLACE(a, 'x', 'y') FROM t", false, std::nullopt, "SELECT"},
        {F::sqlserver, "SELECT 1 EXEC('DELETE FROM t')", true, std::nullopt, "SELECT"},
        {F::sqlserver, "INSERT INTO t SELECT * FROM u", true, std::nullopt, "INSERT"},
        {F::sqlserver, "MERGE INTO t USING u ON t.id = u.id WHEN MATCHED THEN DELETE", true, std::nullopt, "MERGE"},
        {F::sqlserver, "ALTER TABLE t ADD CONSTRAINT f FOREIGN KEY (a) REFERENCES u (id) ON DELETE CASCADE", true,
         std::nullopt, "ALTER"},
        {F::sqlserver, "GRANT SELECT, UPDATE ON t TO bob", true, std::nullopt, "GRANT"},
        {F::sqlserver, "CREATE TRIGGER tr ON t AFTER DELETE AS BEGIN DELETE FROM log END", true, std::nullopt,
         "CREATE"},
        {F::sqlserver, "SELECT * FROM t WITH (NOLOCK) WHERE a = 1", false, std::nullopt, "SELECT"},
        // Blocks in the other flavours.
        {F::mysql, "BEGIN NOT ATOMIC DELETE FROM t; END", true, D::deleteWithoutWhere, "BEGIN", std::nullopt, "t"},
        {F::cql, "BEGIN BATCH INSERT INTO t (a) VALUES (1) APPLY BATCH", true, std::nullopt, "BEGIN"},
        {F::mysql, "BEGIN WORK", false, std::nullopt, "BEGIN"},
        // Several statements in one text: each one is judged.
        {F::postgresql, "SELECT 1; DELETE FROM t", true, D::deleteWithoutWhere, "SELECT", std::nullopt, "t"},
        {F::postgresql, "SELECT 1; SELECT 2;", false, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT 1; RESET ALL", true, std::nullopt, "SELECT"},
        {F::postgresql, "SELECT (1; DROP TABLE t", true, D::drop, "SELECT"},
        {F::postgresql, "UPDATE t SET a = 1; SELECT 1 WHERE true", true, D::updateWithoutWhere, "UPDATE", std::nullopt,
         "t"},
        {F::sqlite, "PRAGMA user_version; SELECT 1 = 1", false, std::nullopt, "PRAGMA"},
    };
    // Uses the default text rules, so the MySQL rows here are read without a known server version.
    for (const Case &c : cases)
        check(c);
}

// Writing forms that once passed as reads, per engine, judged with the rules of the server the
// text goes to: its escapes and quotes, and its version for MySQL's versioned comments.
TEST(StatementSafety, WritesThatNoSpellingHides)
{
    // Like Case, but with the rules of a server and without verb and target, which are not
    // compared here. Each row names its rules even when they are the defaults, since the same text
    // can appear twice with different answers.
    struct RuledCase {
        F flavor;
        SQLTextRules rules;
        std::string sql;
        bool write;
        // Left out by the rows that expect no danger; the loop still compares it, so an unexpected
        // danger fails the row.
        std::optional<D> danger = std::nullopt;
    };
    // The defaults describe a server that is not known. For PostgreSQL a backslash is then an
    // ordinary character in a plain string; for MySQL there is no version to compare a versioned
    // comment with.
    const SQLTextRules none;
    // The first value turns backslash escapes on. In 'x\'' the escaped quote then stays inside the
    // string, the next one closes it, and pg_cancel_backend(1) is code; under the defaults the
    // string runs on to the last quote and hides the call.
    const SQLTextRules pgBackslashes{true};
    const SQLTextRules maria{true, false, 101119, true};
    // Differs from maria only in the backslashes, so a pair of rows with the same text shows the
    // effect of that one setting: 'a\' ends at its second quote and the INTO OUTFILE behind it
    // becomes code.
    const SQLTextRules mariaNoBackslashes{false, false, 101119, true};
    // Differs from maria only in the second value, which makes a double quote open a name. The
    // backslash setting stays on, to show that it does not apply inside names.
    const SQLTextRules mariaAnsiQuotes{true, true, 101119, true};
    const SQLTextRules mysql8{true, false, 80036, false};
    const RuledCase cases[] = {
        // PostgreSQL.
        {F::postgresql, none, "SET \"default_transaction_read_only\" = off", true},
        {F::postgresql, none, "SET SESSION \"transaction_read_only\" TO off", true},
        {F::postgresql, none, "RESET default_transaction_read_only", true},
        {F::postgresql, none, "SET U&\"d\\0065fault_transaction_read_only\" = off", true},
        {F::postgresql, none, "SET u&\"transaction_read_!+00006Fnly\" UESCAPE '!' = off", true},
        {F::postgresql, none, "SELECT U&\"lo_from_byte\\0061\"(0, 'x')", true},
        {F::postgresql, none, "SET U&\"search_p\\0061th\" = x", false},
        {F::postgresql, none, "SET SESSION CHARACTERISTICS AS TRANSACTION READ WRITE", true},
        {F::postgresql, none, "EXPLAIN ANALYSE DELETE FROM t", true},
        {F::postgresql, none, "EXPLAIN (ANALYSE) DELETE FROM t", true},
        {F::postgresql, none, "EXPLAIN (FORMAT TEXT, \"analyze\" true) UPDATE t SET a = 1", true},
        {F::postgresql, none, "EXPLAIN (ANALYZE) SELECT lo_from_bytea(0, 'x')", true},
        {F::postgresql, none, "EXPLAIN (ANALYSE) SELECT * FROM t", false},
        {F::postgresql, none, "EXPLAIN DELETE FROM t", false},
        {F::postgresql, none, "WITH q AS (SELECT 1 AS a) SELECT * INTO newtab FROM q", true},
        {F::postgresql, none, "WITH a AS (WITH b AS (SELECT 1) DELETE FROM t RETURNING 1) SELECT * FROM a", true,
         D::deleteWithoutWhere},
        {F::postgresql, none, "SELECT * FROM (WITH d AS (SELECT 1) UPDATE t SET a = 1 RETURNING a) x", true},
        {F::postgresql, none, "SELECT lo_from_bytea(0, 'abc')", true},
        {F::postgresql, none, "SELECT pg_catalog.\"lo_import\"('/etc/hosts')", true, D::serverAction},
        {F::postgresql, none, "SELECT pg_advisory_lock_shared(1)", true},
        {F::postgresql, none, "SELECT pg_advisory_unlock_all()", true},
        {F::postgresql, none, "SELECT dblink('dbname=x', 'DELETE FROM t')", true},
        {F::postgresql, none, "SELECT currval('s'), lastval()", false},
        {F::postgresql, none, "SELECT * FROM t FOR NO KEY UPDATE", false},
        {F::postgresql, none, "SELECT t.update, \"delete\" FROM t", false},
        // A backslash ends no string while standard_conforming_strings is on, and escapes the
        // quote while it is off.
        {F::postgresql, pgBackslashes, "SELECT 'x\\'' AS a, pg_cancel_backend(1) AS b -- '", true, D::serverAction},
        {F::postgresql, none, "SELECT 'x\\'' AS a, pg_cancel_backend(1) AS b -- '", false},
        {F::postgresql, none, "SELECT 'x\\', pg_cancel_backend(1)", true, D::serverAction},
        // MySQL and MariaDB.
        {F::mysql, maria, "SET SESSION `tx_read_only` = 0", true},
        {F::mysql, maria, "SET @@session.`transaction_read_only` = 0", true},
        {F::mysql, maria, "SET STATEMENT tx_read_only = 0 FOR DELETE FROM t WHERE id = 1", true},
        {F::mysql, maria, "SET STATEMENT sql_mode = 'ANSI_QUOTES' FOR SELECT 1", true},
        {F::mysql, maria, "SELECT NEXT VALUE FOR s", true},
        {F::mysql, maria, "SELECT nextval(s), SETVAL(s, 5)", true},
        {F::mysql, maria, "SELECT PREVIOUS VALUE FOR s, lastval(s)", false},
        {F::mysql, maria, "SELECT 1 --1 INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT 1 -- 1 INTO OUTFILE '/p'", false},
        {F::mysql, maria, "SELECT 1 --\tINTO OUTFILE '/p'", false},
        {F::mysql, maria, "VALUES (1) INTO OUTFILE '/p'", true},
        {F::mysql, maria, "TABLE t INTO DUMPFILE '/p'", true},
        {F::mysql, maria, "WITH x AS (SELECT 1) SELECT * FROM x INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT * FROM (SELECT 1 INTO OUTFILE '/p') x", true},
        {F::mysql, maria, "SELECT 1 INTO @a, @b", false},
        {F::mysql, maria, "SELECT * FROM t /*M!999999 INTO @x */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT * FROM t /*M!100100 INTO OUTFILE '/p' */", true},
        {F::mysql, mysql8, "SELECT * FROM t /*M!100100 INTO OUTFILE '/p' */", false},
        {F::mysql, mysql8, "SELECT * FROM t /*!90000 INTO OUTFILE '/p' */", false},
        {F::mysql, mysql8, "SELECT * FROM t /*!80000 INTO OUTFILE '/p' */", true},
        {F::mysql, none, "SELECT * FROM t /*M!999999 INTO @x */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "DELETE FROM t /*M!999999 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, none, "DELETE FROM t /*M!999999 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, maria, "DELETE FROM t /*M!100000 WHERE id = 1 */", true},
        {F::mysql, maria, "DESCRIBE ANALYZE DELETE FROM t", true},
        {F::mysql, maria, "SELECT RELEASE_ALL_LOCKS()", true},
        {F::mysql, maria, "SELECT REPLACE(a, 'x', 'y'), INSERT(a, 1, 1, 'z') FROM t FOR UPDATE", false},
        // Without backslash escapes the string ends at the second quote and the rest is code.
        {F::mysql, mariaNoBackslashes, "SELECT 'a\\' , 1 INTO OUTFILE '/p' -- '", true},
        {F::mysql, maria, "SELECT 'a\\' , 1 INTO OUTFILE '/p' -- '", false},
        // With ANSI_QUOTES a double quote opens a name, in which a backslash escapes nothing.
        {F::mysql, mariaAnsiQuotes, "SELECT \"a\\\" , 1 INTO OUTFILE '/p' -- \"", true},
        {F::mysql, maria, "SELECT \"a\\\" , 1 INTO OUTFILE '/p' -- \"", false},
        // The connected server decides which executable comments run, and their bodies are code
        // whose strings and names may hold "*/".
        {F::mysql, maria, "DELETE FROM t /*!99999 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, maria, "DELETE FROM t /*!50700 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, maria, "DELETE FROM t /*!50699 WHERE id = 1 */", true},
        {F::mysql, mysql8, "DELETE FROM t /*!50700 WHERE id = 1 */", true},
        {F::mysql, mysql8, "DELETE FROM t /*!80037 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, none, "DELETE FROM t /*!50700 WHERE id = 1 */", true, D::deleteWithoutWhere},
        {F::mysql, maria, "SELECT 1 /*!, 'a*/' */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT 1 /*!, \"a*/\" */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT 1 /*!50000 , 'a*/' */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT 1 /*M!100000 , 'a*/' */ INTO OUTFILE '/p'", true},
        {F::mysql, mysql8, "SELECT 1 /*M!100000 , 'a */ INTO OUTFILE '/p' -- '", true},
        {F::mysql, none, "SELECT 1 /*!50000 , `a*/` */ INTO OUTFILE '/p'", true},
        {F::mysql, maria, "SELECT 1 /*!, 'a*/' */", false},
        // Replication control and prepared transactions.
        {F::mysql, maria, "START SLAVE", true},
        {F::mysql, maria, "START REPLICA", true},
        {F::mysql, maria, "START ALL SLAVES", true},
        {F::mysql, maria, "start slave 'primary' sql_thread", true},
        {F::mysql, maria, "START TRANSACTION READ ONLY", false},
        {F::postgresql, none, "COMMIT PREPARED 'x'", true},
        {F::postgresql, none, "ROLLBACK PREPARED 'x'", true},
        {F::postgresql, none, "PREPARE TRANSACTION 'x'", true},
        {F::postgresql, none, "COMMIT", false},
        {F::postgresql, none, "ROLLBACK AND NO CHAIN", false},
        // Index maintenance, and statement text run by a function.
        {F::postgresql, none, "SELECT brin_summarize_new_values('i')", true},
        {F::postgresql, none, "SELECT brin_summarize_range('i', 0)", true},
        {F::postgresql, none, "SELECT brin_desummarize_range('i', 0)", true},
        {F::postgresql, none, "SELECT gin_clean_pending_list('i')", true},
        {F::postgresql, none, "SELECT query_to_xml('SELECT lo_creat(-1)', true, true, '')", true},
        // A built-in called through U& with an escape of its own.
        {F::postgresql, none, "SELECT U&\"lo_from_byte!0061\" UESCAPE '!' (0,'x')", true},
        {F::postgresql, none, "SELECT U&\"lo_from_byte!0061\" UESCAPE '!' FROM t", false},
        // SQLite.
        {F::sqlite, none, "WITH x AS (SELECT 1) REPLACE INTO t VALUES (1)", true},
        {F::sqlite, none, "WITH x AS (SELECT 1) INSERT OR REPLACE INTO t VALUES (1)", true},
        {F::sqlite, none, "WITH x AS (SELECT 1) SELECT replace(a, 'b', 'c') FROM x", false},
    };
    // Repeats the first part of check with the row's rules added; verb and target are left to the
    // tests above.
    for (const RuledCase &c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.flavor)) + ": " + c.sql);
        // The rules go in when the object is built, because they decide where strings, names and
        // comments end, and everything else is read from that division.
        const StatementSafety safety(std::string_view(c.sql), c.flavor, c.rules);
        EXPECT_EQ(safety.isWrite(), c.write);
        // Compared for the reads too, which must report no danger even when a hidden part of their
        // text spells one.
        EXPECT_EQ(safety.danger(), c.danger);
    }
}

// Without the server's version an executable comment may run or not: a write whose two readings
// run different code is uncertain and confirmed like a danger; a read, or a known server, is not.
TEST(StatementSafety, AnUnknownServerReadsExecutableCommentsBothWays)
{
    // Two servers for the same text: one without a version, for which both readings remain
    // possible, and one whose version settles the matter.
    const SQLTextRules none, maria{true, false, 101119, true};
    // No flavor is stored, since executable comments belong to MySQL's syntax and the loop passes
    // that flavor itself.
    struct Uncertain {
        SQLTextRules rules;
        std::string sql;
        bool uncertain;
    };
    const Uncertain cases[] = {
        {none, "DELETE FROM t WHERE id = 0 /*M!999999 OR 1 = 1 */", true},
        {none, "UPDATE t SET a = 1 WHERE id = 0 /*!50700 OR 1 = 1 */", true},
        {maria, "DELETE FROM t WHERE id = 0 /*M!999999 OR 1 = 1 */", false},
        {none, "SELECT 1 /*!50700 , 2 */", false},
        {none, "/*!40101 SET NAMES utf8mb4 */", false},
        {none, "DELETE FROM t WHERE id = 0 /*! OR 1 = 1 */", false},
        {none, "DELETE FROM t WHERE id = 0 /* OR 1 = 1 */", false},
    };
    for (const Uncertain &c : cases) {
        SCOPED_TRACE(c.sql);
        const StatementSafety safety(std::string_view(c.sql), SQLFlavor::mysql, c.rules);
        // Compared for all rows, so a statement wrongly marked as uncertain fails as well as one
        // that was missed.
        EXPECT_EQ(safety.isUncertain(), c.uncertain);
        if (c.uncertain) {
            // An uncertain write has no danger of its own but does have a message. Code that asks
            // danger() alone would let it pass without a confirmation, so isUncertain() or the
            // message has to be looked at too.
            EXPECT_EQ(safety.danger(), std::nullopt);
            // Compared with the shared constant and not with a copy of its text, so the wording
            // can change without touching this test.
            EXPECT_EQ(safety.dangerMessage(), std::string(uncertainReadingMessage));
        }
    }
}

TEST(StatementSafety, MessagesSchemaChangesAndReplacements)
{
    // The TABLE keyword is left out here, a form that PostgreSQL accepts, and the danger must be
    // found all the same.
    const StatementSafety truncate("TRUNCATE t", SQLFlavor::postgresql);
    EXPECT_EQ(truncate.dangerMessage(), "TRUNCATE: svuota la tabella, senza poter tornare indietro.");
    // TRUNCATE counts as a schema change although it leaves the table's definition alone.
    EXPECT_TRUE(truncate.changesSchema());
    // Without a danger the message is absent, not an empty string, so its presence can serve as
    // the question whether to confirm.
    EXPECT_EQ(StatementSafety("SELECT 1", SQLFlavor::postgresql).dangerMessage(), std::nullopt);
    // The statements begin with different words, and "drop view v" is in small letters, so the
    // comparison has to ignore case. A change of schema is not a danger in itself: dropping a view
    // belongs here, yet the first table expects no danger for it.
    for (std::string_view sql : {"CREATE TABLE t (a int)", "drop view v", "ALTER TABLE t ADD b int",
                                 "RENAME TABLE a TO b", "COMMENT ON TABLE t IS 'x'"})
        EXPECT_TRUE(StatementSafety(sql, SQLFlavor::postgresql).changesSchema()) << sql;
    // Being a write is not enough; an INSERT changes rows and leaves the schema as it was.
    EXPECT_FALSE(StatementSafety("INSERT INTO t VALUES (1)", SQLFlavor::postgresql).changesSchema());

    // Built from UTF-16 text and not const, because the setters below change it.
    StatementSafety update(std::u16string_view(u"UPDATE t SET a = 1"), SQLFlavor::postgresql);
    // The same statement in UTF-16 and in UTF-8 must give equal objects. This has to be compared
    // before the setters run.
    EXPECT_EQ(update, StatementSafety("UPDATE t SET a = 1", SQLFlavor::postgresql));
    // Replaces the target read from the text, which was t without a schema, with s.u. The
    // statement itself is not read again.
    update.setTarget(DBObjectRef{"s", "u", DBObjectKind::table});
    // Set from outside, by a caller that knows more than the words of the statement say.
    update.setLeavesReadOnly(true);
    EXPECT_EQ(update.target()->schema, "s");
    EXPECT_TRUE(update.leavesReadOnly());
    // Equality has to notice the values put in by the setters, although both objects come from the
    // same statement. Since the target and the flag were both changed, this does not show which of
    // them made the difference.
    EXPECT_NE(update, StatementSafety("UPDATE t SET a = 1", SQLFlavor::postgresql));
}

} // namespace
} // namespace pelmar
